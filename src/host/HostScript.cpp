/*
 * Plays the browser's side of NPAPI for plug-in code in this process. install registers a function
 * table and remembers the loop that asyncCall posts to, so it must run before anything uses the
 * table. function wraps a C++ body in a reference-counted object; a call to that value goes
 * through invokeDefault to invokeFunction, which turns the arguments into JsValues and runs the
 * body.
 */
#include "HostScript.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "Log.h"
#include "npn.h"

namespace host_script {

namespace {

HostLoop* hostLoop = nullptr;
// Its address serves as the instance handle; nothing here reads or fills its fields.
NPP_t hostInstance{};

struct FunctionObject : NPObject {
  Function body;
};

NPObject* allocateFunction(NPP, NPClass*) { return new (std::nothrow) FunctionObject; }
void deallocateFunction(NPObject* object) { delete static_cast<FunctionObject*>(object); }

bool invokeFunction(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
  std::vector<JsValue> values;
  for (uint32_t i = 0; i < count; ++i) {
    values.emplace_back(const_cast<NPVariant*>(&args[i]), JsValue::storage_copy, &hostInstance);
  }
  result->type = NPVariantType_Void;
  // A copy: the body may let go of the object that holds it.
  const Function body = static_cast<FunctionObject*>(object)->body;
  body(values);
  return true;
}

// The one operation filled in besides allocation and deallocation is invokeDefault, so the object
// can be called as a function but offers no methods or properties.
NPClass functionClass = {NP_CLASS_STRUCT_VERSION, allocateFunction, deallocateFunction, nullptr,
                         nullptr, nullptr, invokeFunction, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr};

void* memAlloc(uint32_t size) { return std::malloc(size); }
void memFree(void* p) { std::free(p); }

NPObject* retainObject(NPObject* object) {
  if (object != nullptr) ++object->referenceCount;
  return object;
}

// The count drops before the test, so a release at count 1 destroys the object. The class's
// deallocate comes first because a FunctionObject is made with new and must be deleted; plain free
// is for objects whose class has none.
void releaseObject(NPObject* object) {
  if (object == nullptr || --object->referenceCount > 0) return;
  if (object->_class != nullptr && object->_class->deallocate != nullptr) {
    object->_class->deallocate(object);
  } else {
    std::free(object);
  }
}

bool invokeDefault(NPP, NPObject* object, const NPVariant* args, uint32_t count,
                   NPVariant* result) {
  if (object == nullptr || object->_class == nullptr || object->_class->invokeDefault == nullptr) {
    return false;
  }
  return object->_class->invokeDefault(object, args, count, result);
}

// Strings are released with free, which matches memAlloc's malloc. Marking the variant void makes
// a second release harmless.
void releaseVariantValue(NPVariant* variant) {
  if (variant->type == NPVariantType_String) {
    std::free(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
  } else if (variant->type == NPVariantType_Object) {
    releaseObject(variant->value.objectValue);
  }
  variant->type = NPVariantType_Void;
}

void asyncCall(NPP, void (*function)(void*), void* data) {
  (void)hostLoop->post([function, data] { function(data); });
}

NPError noValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }

}  // namespace

void install(HostLoop& loop) {
  hostLoop = &loop;
  // Static, so the table and its function pointers outlive this call; entries not set below stay
  // null.
  static NPNetscapeFuncs funcs{};
  funcs.size = sizeof funcs;
  funcs.version = 27;  // 0.27: has NPN_PluginThreadAsyncCall
  funcs.memalloc = memAlloc;
  funcs.memfree = memFree;
  funcs.getvalue = noValue;
  funcs.retainobject = retainObject;
  funcs.releaseobject = releaseObject;
  funcs.invokeDefault = invokeDefault;
  funcs.releasevariantvalue = releaseVariantValue;
  funcs.pluginthreadasynccall = asyncCall;
  _npapi_lib_internal::npapiSetNpnInterface(&funcs);
}

JsValue function(Function body) {
  auto* object = static_cast<FunctionObject*>(allocateFunction(&hostInstance, &functionClass));
  if (object == nullptr) return JsValue();
  // Must be set before the value can be released, since releaseObject finds deallocateFunction
  // through it.
  object->_class = &functionClass;
  object->body = std::move(body);
  // The value takes the only reference (it retains what it is given), so nothing here frees
  // the object through a path that would not know how it was made.
  object->referenceCount = 0;
  JsValue value(object);
  value.setInstance(&hostInstance);
  return value;
}

NPP instance() { return &hostInstance; }

}  // namespace host_script
