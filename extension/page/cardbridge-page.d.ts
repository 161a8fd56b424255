// Types of cardbridge-page.js, the web page's side of the card readers.

export declare const LIBRARY_VERSION: string;
export declare const PAGE_PROTOCOL: number;
export declare const MINIMUM_EXTENSION: string;
export declare const BRIDGE_CONTRACT: string;

/** What went wrong. Library codes first, then the bridge's own codes (open-ended). */
export type CardBridgeErrorCode =
  | "no_extension"
  | "no_host"
  | "host_failed"
  | "version_mismatch"
  | "origin_not_allowed"
  | "timeout"
  | "closed"
  | "not_connected"
  | "too_large"
  | "busy"
  | "page_closed"
  // The bridge's own codes.
  | "invalid_request"
  | "reader_not_found"
  | "no_card"
  | "sharing_violation"
  | "not_owner"
  | "pcsc_error"
  | "card_protocol_error"
  | "envelope_invalid"
  | "signature_invalid"
  | "replay"
  | "invalid_bundle"
  | "parse_error"
  | "internal_error"
  | (string & {});

export declare class CardBridgeError extends Error {
  constructor(code: CardBridgeErrorCode, message?: string, detail?: Record<string, unknown>);
  readonly name: "CardBridgeError";
  /** "no_extension", "no_host", "version_mismatch", or the bridge's error code. */
  readonly code: CardBridgeErrorCode;
  /** The bridge's detail object (field, reason, ...) or, for version_mismatch, the versions. */
  readonly detail?: Record<string, unknown>;
}

export interface Reader {
  name: string;
  /** Hex ATR of the card in the reader; "" when the reader is empty. */
  atr: string;
  readerId: string;
  index: number;
}

/** What the application's server needs to sign commands for this connection. */
export interface Session {
  readerId: string;
  atr: string;
  sessionNonce: string;
  nextSessionCounter: number;
}

/** A transceive request exactly as the server signed it (tools/cardbridge-sign). */
export interface SignedRequest {
  c: 4;
  readerId: string;
  a: string;
  signature: Record<string, unknown>;
  suppressExtensionPrompt?: boolean;
  i?: string;
}

/** The card's answer, parsed by the rules of the bundle the server signed. */
export interface TransceiveResult {
  cmdIdx: number;
  cmdRes: Record<string, string[]>;
}

export interface Prompt {
  /** "RequireFingerPrint": ask the user to put a finger on the reader. */
  key: string;
  type: string;
}

export interface ReaderEvent {
  readerIndex?: number;
  readerId?: string;
  atr?: string;
  names?: string[];
}

export interface ClosedEvent {
  reason: string;
}

export interface Versions {
  library: string;
  extension: string;
  bridge: string;
  contract: string;
}

export interface HelloReply {
  extension?: string;
  protocol?: number;
  bridge?: { verNat?: string; contractNat?: string; minimumExtensionForBridge?: string };
}

export interface Timeouts {
  probe: number;
  hello: number;
  request: number;
  transceive: number;
}

export interface OpenOptions {
  /** Chromium: the extension's id, to use its externally_connectable route when the site is listed. */
  extensionId?: string;
  /** Called when the card waits for the user; the card goes on when the promise settles. */
  onPrompt?: (prompt: Prompt) => void | Promise<void>;
  timeouts?: Partial<Timeouts>;
}

export declare class CardBridge {
  readonly versions: Versions;
  /** readerId of this page's connection, or null. */
  readonly reader: string | null;
  listReaders(): Promise<Reader[]>;
  connect(reader: Reader | string | number): Promise<Session>;
  transceive(signedRequest: SignedRequest): Promise<TransceiveResult>;
  disconnect(reader?: Reader | string | number): Promise<void>;
  on(name: "cardinserted" | "cardremoved" | "readersadded" | "readersremoved", listener: (event: ReaderEvent) => void): Promise<void>;
  on(name: "closed", listener: (event: ClosedEvent) => void): Promise<void>;
  off(name: string, listener: (event: never) => void): void;
  close(): void;
}

export declare function openCardBridge(options?: OpenOptions): Promise<CardBridge>;
export declare function compareVersions(a: string, b: string): number;
export declare function versionProblem(hello: HelloReply): CardBridgeError | null;
