#!/usr/bin/env python3
"""Native-messaging client for the bridge: frames JSON messages, prints what comes back.

Each message (a command-line argument, or one line of standard input when no message is
given) is sent as one frame: a 4-byte length in native byte order, then the text as UTF-8.
The text is sent exactly as given, so malformed JSON can be sent on purpose. Every frame
read back (reply or event) is printed as one line.

  nmclient.py --bridge build/release/src/bridge '{"c":10,"i":"1.a"}'
      start the bridge, send the message, close its input, print its replies;
      the bridge's log goes to our standard error, its exit status becomes ours
  printf '%s\\n' '{"c":10,"i":"1.a"}' | nmclient.py --bridge PATH
      messages from standard input, one per line, sent as they are read
  nmclient.py --encode '{"c":10,"i":"1.a"}' | PATH | nmclient.py --decode
      frames only: --encode writes frames to standard output, --decode prints the frames
      read from standard input

Options:
  --bridge PATH   the bridge program to run (default: $WE_BRIDGE)
  --hold SECONDS  after the last message keep the bridge's input open this long (events,
                  replies of slow commands); input is then closed and replies drained
  --count N       after the last message wait until N frames have arrived (or --hold runs out)
"""

import argparse
import os
import struct
import subprocess
import sys
import threading
import time

MAX_PAYLOAD = 1048576


def encode(text):
    data = text.encode("utf-8", "surrogateescape")
    return struct.pack("=I", len(data)) + data


def read_exact(stream, n):
    chunks = []
    while n > 0:
        chunk = stream.read(n)
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_frames(stream, on_frame):
    """Calls on_frame(payload bytes) for every complete frame until end of input."""
    while True:
        prefix = read_exact(stream, 4)
        if prefix is None:
            return
        (length,) = struct.unpack("=I", prefix)
        payload = read_exact(stream, length)
        if payload is None:
            return
        on_frame(payload)


def print_frame(payload):
    sys.stdout.write(payload.decode("utf-8", "backslashreplace") + "\n")
    sys.stdout.flush()


def messages(args):
    if args.messages:
        yield from args.messages
        return
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line:
            yield line


def run_bridge(args):
    path = args.bridge or os.environ.get("WE_BRIDGE")
    if not path:
        sys.exit("nmclient: no bridge given (--bridge PATH or WE_BRIDGE)")
    child = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    received = threading.Semaphore(0)
    count = [0]

    def on_frame(payload):
        print_frame(payload)
        count[0] += 1
        received.release()

    reader = threading.Thread(target=read_frames, args=(child.stdout, on_frame), daemon=True)
    reader.start()
    try:
        for text in messages(args):
            child.stdin.write(encode(text))
            child.stdin.flush()
        deadline = time.monotonic() + (args.hold or 0)
        if args.count is not None:
            while count[0] < args.count:
                left = deadline - time.monotonic() if args.hold else None
                if left is not None and left <= 0:
                    break
                received.acquire(timeout=left)
        elif args.hold:
            time.sleep(args.hold)
    except BrokenPipeError:
        pass
    try:
        child.stdin.close()
    except BrokenPipeError:
        pass
    reader.join()
    status = child.wait()
    return status if status >= 0 else 128 - status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("messages", nargs="*", help="JSON texts to send (default: lines of standard input)")
    parser.add_argument("--bridge")
    parser.add_argument("--hold", type=float)
    parser.add_argument("--count", type=int)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--encode", action="store_true", help="write frames to standard output")
    mode.add_argument("--decode", action="store_true", help="print the frames on standard input")
    args = parser.parse_args()

    if args.encode:
        out = sys.stdout.buffer
        for text in messages(args):
            out.write(encode(text))
        out.flush()
        return 0
    if args.decode:
        read_frames(sys.stdin.buffer, print_frame)
        return 0
    return run_bridge(args)


if __name__ == "__main__":
    sys.exit(main())
