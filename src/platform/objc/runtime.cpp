/*
 * Keeps process-wide tables of selectors and classes under one lock, and counts references for
 * objects. A name becomes an interned SEL, whose address is the key into a class's method table,
 * so finding a method compares pointers and not text. Entries are added but not removed, which
 * keeps SEL and Class pointers usable once handed out.
 */
#include "platform/objc/runtime.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere::objc {

struct Selector {
  std::string name;
};

struct ClassRecord {
  std::string name;
  std::map<SEL, Method> methods;
};

namespace {

// One lock for both tables: they are small and rarely touched.
std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::unique_ptr<Selector>, std::less<>>& selectors() {
  static std::map<std::string, std::unique_ptr<Selector>, std::less<>> table;
  return table;
}

// Growing the vector moves the owning pointers, not the records, so a Class handed out earlier
// stays good.
std::vector<std::unique_ptr<ClassRecord>>& classes() {
  static std::vector<std::unique_ptr<ClassRecord>> table;
  return table;
}

}  // namespace

SEL sel_registerName(std::string_view name) {
  std::lock_guard lock(table_mutex());
  auto& table = selectors();
  // The table's std::less<> compares a string_view directly, so looking up a known name builds no
  // std::string.
  auto it = table.find(name);
  if (it == table.end()) {
    it = table.emplace(std::string(name), std::make_unique<Selector>(Selector{std::string(name)}))
             .first;
  }
  return it->second.get();
}

const std::string& sel_getName(SEL sel) {
  return sel->name;
}

Class make_class(std::string name) {
  std::lock_guard lock(table_mutex());
  // Names are not checked for duplicates: two calls with one name give two classes, which is why
  // callers here keep the result in a function-local static.
  classes().push_back(std::make_unique<ClassRecord>(ClassRecord{std::move(name), {}}));
  return classes().back().get();
}

const std::string& class_getName(Class cls) {
  return cls->name;
}

bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types) {
  std::lock_guard lock(table_mutex());
  return cls->methods.try_emplace(sel, Method{imp, types}).second;
}

std::optional<Method> class_getInstanceMethod(Class cls, SEL sel) {
  if (cls == nullptr) return std::nullopt;
  std::lock_guard lock(table_mutex());
  auto it = cls->methods.find(sel);
  if (it == cls->methods.end()) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is released.
  return it->second;
}

BOOL instancesRespondToSelector(Class cls, SEL sel) {
  return class_getInstanceMethod(cls, sel).has_value();
}

Object* Object::retain() {
  references_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void Object::release() {
  // fetch_sub gives the count before the decrement, so 1 means this was the last reference.
  // acq_rel makes writes by threads that released earlier visible before the delete.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Class object_getClass(const Object* object) {
  return object ? object->isa_ : nullptr;
}

id make_object(Class cls) {
  return new Object(cls);
}

Class block_class() {
  static Class cls = make_class("NSBlock");
  return cls;
}

namespace {

Class string_class() {
  static Class cls = make_class("NSString");
  return cls;
}

}  // namespace

NSString::NSString(std::string bytes) : Object(string_class()), bytes_(std::move(bytes)) {}

Ref<NSString> NSString::stringWithUTF8String(std::string_view utf8) {
  return Ref<NSString>::adopt(new NSString(std::string(utf8)));
}

unsigned long NSString::lengthOfBytesUsingEncoding(unsigned long encoding) const {
  return encoding == NSUTF8StringEncoding ? bytes_.size() : 0;
}

}  // namespace quillmere::objc
