// Entry of the bridge: one application record in main's frame for the life of the process.
// Command-line arguments are ignored (the browser passes its own).
#include "host/app.h"
#include "host/confine.h"

int main() {
  // The file system first, while this is the only thread: every thread start-up and the
  // libraries start later inherits it.
  const we_files_confinement files = we_confine_files();
  we_app app;
  we_app_init(&app);
  app.cryptoInit = bind_sodium_init;
  int32_t status = 1;
  if (we_bootstrap(&app) == WE_BOOTSTRAP_UP) {
    // Before the first request is read. A step the kernel refuses leaves the bridge
    // working, only less confined, and the log says which.
    we_confine_log(we_confine_self(), files);
    status = we_runtime_run(&app);
  }
  we_app_close(&app);
  return status;
}
