// C entry points to the model PC/SC service's controls, for programs that load the model as a
// shared library in place of the PCSC framework (the doctor's tests, through ctypes).
#include <cstddef>

#include "support/apple/pcsc_model.h"

extern "C" {

void we_pcsc_model_reset() { we::pcsc_model::reset(); }
void we_pcsc_model_set_service_up(int up) { we::pcsc_model::set_service_up(up != 0); }
void we_pcsc_model_add_reader(const char* name) { we::pcsc_model::add_reader(name); }
void we_pcsc_model_insert_card(const char* name, const unsigned char* atr, size_t length) {
  we::pcsc_model::insert_card(name, std::vector<unsigned char>(atr, atr + length));
}
int we_pcsc_model_open_contexts() { return we::pcsc_model::open_contexts(); }

}  // extern "C"
