#include "NPRuntimeObject.h"

namespace {

void report(NPObject* called, const std::string& text) {
  // The browser reads up to the first NUL; with nothing before it the page would get no reason.
  const char* message = text.c_str();
  NPN_SetException(called, message[0] != '\0' ? message : "Internal error.");
}

}  // namespace

namespace _npapi_lib_internal {

bool admitCall(NPP npp, CallCheck check, NPObject* called) {
  try {
    std::string refusal;
    if (npapiCallGate != nullptr && npapiCallGate(npp, check, refusal)) return true;
    report(called, refusal);
  } catch (...) {
    reportEscapedException(called);
  }
  return false;
}

void reportEscapedException(NPObject* called) {
  try {
    throw;
  } catch (const JsException& e) {
    report(called, e.getMessage());
  } catch (const JsValueException& e) {
    report(called, e.getMessage());
  } catch (const std::exception& e) {
    report(called, e.what());
  } catch (...) {
    report(called, std::string());
  }
}

}  // namespace _npapi_lib_internal
