// Entry of the bridge: one application record in main's frame for the life of the process.
// Command-line arguments are ignored (the browser passes its own).
#include "host/app.h"
#include "host/confine.h"

int main() {
  we_app app;
  we_app_init(&app);
  app.cryptoInit = bind_sodium_init;
  int32_t status = 1;
  if (we_bootstrap(&app) == WE_BOOTSTRAP_UP) {
    // Before the first request is read. A step the kernel refuses leaves the bridge
    // working, only less confined.
    (void)we_confine_self();
    status = we_runtime_run(&app);
  }
  we_app_close(&app);
  return status;
}
