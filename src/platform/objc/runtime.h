// A small object run-time of our own, standing in for the Objective-C one the
// page panels are written against: classes with a table from selector to
// implementation and type encoding, objects that know their class, methods
// added at run time, blocks for completion handlers and UTF-8 strings.
//
// Gotchas:
// - Implementations are stored as IMP (void (*)()), the run-time's untyped
//   function pointer. A caller casts it back to the exact function type the
//   type encoding describes before calling it; any other call is undefined.
// - Objects are reference counted: whoever made one with a +1 reference
//   (alloc, new_, make_object) calls release() once. Ref<T> does that at the
//   end of a scope, standing in for an autorelease pool.
// - Classes live for the whole process, so methods added to one serve every
//   instance for the rest of the process.
//
// Threading: the class and selector tables are guarded; everything else is
// main-thread only, as in AppKit.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::objc {

using BOOL = bool;
constexpr BOOL YES = true;
constexpr BOOL NO = false;

// Selectors are interned: the same name always gives the same SEL.
struct Selector;
using SEL = const Selector*;
SEL sel_registerName(std::string_view name);
const std::string& sel_getName(SEL sel);

using IMP = void (*)();

struct ClassRecord;
using Class = ClassRecord*;

struct Method {
  IMP imp = nullptr;
  std::string types;  // type encoding, e.g. "v@:@@@@?"
};

// A new, empty class that lives for the rest of the process.
Class make_class(std::string name);
const std::string& class_getName(Class cls);
// Adds the method unless the class already has one for the selector: an
// existing implementation is never replaced, and the answer is then false.
bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types);
std::optional<Method> class_getInstanceMethod(Class cls, SEL sel);
// The class-level question "do instances of this class answer sel?".
BOOL instancesRespondToSelector(Class cls, SEL sel);

class Object {
 public:
  explicit Object(Class cls) : isa_(cls) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Object* retain();
  void release();

 private:
  friend Class object_getClass(const Object* object);
  Class isa_;
  std::atomic<int> references_{1};
};
using id = Object*;

// The object's class; nullptr for nil.
Class object_getClass(const Object* object);
// A plain instance of cls, with a +1 reference.
id make_object(Class cls);

// Holds one reference and gives it back at the end of its life.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->retain();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  // Takes over a +1 reference.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a reference of its own.
  static Ref share(T* p) {
    if (p) p->retain();
    return adopt(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->release();
  }

 private:
  T* p_ = nullptr;
};

Class block_class();

// A block: a callable object, as completion handlers are. It counts its
// calls, so the caller can tell a handler that was never called.
template <class... Args>
class Block : public Object {
 public:
  explicit Block(std::function<void(Args...)> body)
      : Object(block_class()), body_(std::move(body)) {}
  static Ref<Block> make(std::function<void(Args...)> body) {
    return Ref<Block>::adopt(new Block(std::move(body)));
  }
  void operator()(Args... args) {
    ++calls_;
    body_(args...);
  }
  int calls() const { return calls_; }

 private:
  std::function<void(Args...)> body_;
  int calls_ = 0;
};

constexpr unsigned long NSUTF8StringEncoding = 4;

// An immutable string holding UTF-8 bytes.
class NSString : public Object {
 public:
  // The autoreleased string of the bytes, held by the returned Ref.
  static Ref<NSString> stringWithUTF8String(std::string_view utf8);
  const char* UTF8String() const { return bytes_.c_str(); }
  // The byte count in UTF-8; 0 for any other encoding, which this run-time lacks.
  unsigned long lengthOfBytesUsingEncoding(unsigned long encoding) const;

 private:
  explicit NSString(std::string bytes);
  std::string bytes_;
};

}  // namespace quillmere::objc
