// Entry of the provisioning tool.
#include <sodium.h>

#include "keys/key_store.h"
#include "platform/os.h"
#include "provision/provision.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) return WE_PROVISION_FAILED;
  // A closed standard output must end in the write-error status, not in death by SIGPIPE.
  if (we_os_ignore_sigpipe() != 0) return WE_PROVISION_FAILED;
  we_stream input;
  we_stream output;
  we_os_fd_stream(0, &input);
  we_os_fd_stream(1, &output);
  return we_provision_main(argc, argv, &input, &output, we_key_store_platform());
}
