// The binding layer every function, method and class of the module goes
// through: owned references, the objects that wrap core values with their
// borrow state, the one call protocol (argument matching against a static
// parameter table, conversions, borrows), error mapping, the panic exception
// and the quoting of text in representations.
//
// Limited C API 3.9 only. Every C-API function the module uses is listed in
// tests/python/python_symbols.txt; adding one means checking it exists in 3.9.
//
// How a method is written (traversal.cpp holds this one in full):
//
//   constexpr Signature kTraverse = signature("GraphIndex.traverse()", 1, {"from_id", "depth", "order"});
//   PyObject* traverse(const PyGraphIndex& self, const Args& args) {
//     std::string from_id;
//     std::uint32_t depth = 2;
//     if (!args.text(0, from_id) || !args.u32(1, depth)) return nullptr;
//     ...
//   }
//   method<PyGraphIndex, Borrow::Shared, kTraverse, traverse>("traverse", "traverse($self, ...)\n--\n\n")
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"

namespace nimbrook::python {

// ---------------------------------------------------------------------------
// Owned references.

// One strong reference, released on destruction.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}  // takes a new reference (may be null)
  static Ref borrowed(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Python values made from core values. Each returns a new reference, or null
// with a Python error set.

PyObject* to_py(std::string_view utf8);  // str; invalid UTF-8 shows as U+FFFD
PyObject* to_py_path(const std::filesystem::path& path);  // str of the display text
PyObject* to_py_optional(const std::optional<std::string>& text);  // str or None
PyObject* to_py_list(std::span<const std::string> texts);  // a new list of str
PyObject* to_py_u64(std::uint64_t v);
PyObject* to_py_i64(std::int64_t v);
PyObject* to_py_bool(bool v);
PyObject* none();

// The display text of a path: its bytes, invalid UTF-8 shown as U+FFFD.
std::string display(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Errors.

// An exception described but not yet raised: it needs no interpreter lock to
// make or to keep, so background work can carry one to the thread that
// raises it.
struct PendingError {
  enum class Type { NimBrook, Value };
  Type type;
  std::string message;
};

// The core's error as the module's NimBrookError.
PendingError map_err(Error error);

// Sets the Python error and returns null, for `return raise(...)`.
PyObject* raise(const PendingError& error);
inline PyObject* raise(Error error) { return raise(map_err(std::move(error))); }

// The exception type bound as NimBrookError ("_nimbrook.PyNimBrookError",
// base Exception), made on first use and kept for the process. Borrowed;
// null with a Python error set when it cannot be made.
PyObject* nimbrook_error_type();

// An internal invariant failed: reports it on standard error and raises the
// panic exception (a BaseException, so `except Exception` lets it through).
// Returns null.
PyObject* panic(std::string_view message, std::source_location where = std::source_location::current());

// Runs `body`, turning a C++ exception that escapes it into the panic
// exception. `failed` is what the C API expects on error (null, -1, ...).
// A forced unwinding carries no exception object, so its handler binds a null
// reference that is never read: UBSan checks that binding as "null" and
// "alignment", so both are off for this function.
template <class F, class R = decltype(std::declval<F&>()())>
[[gnu::no_sanitize("null", "alignment")]] R guarded(F&& body, R failed) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    // The host ends a thread that wants the interpreter lock once the
    // interpreter is finalising (a daemon thread calling in at exit);
    // swallowing that unwinding would abort the whole process.
    throw;
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown C++ exception");
  }
  return failed;
}

// The type name that messages show for `obj` ("PosixPath").
std::string type_name(PyObject* obj);

// ---------------------------------------------------------------------------
// Quoting of text values in representations and some ValueError messages:
// double quotes, backslash escapes, \u{...} for characters that are not
// printable or that extend the grapheme before them.
std::string quote(std::string_view utf8);

// ---------------------------------------------------------------------------
// Objects of the module's classes.

// A class wrapper `W` (PyGraphIndex, PyNode, ...) lives inside its Python
// object next to the borrow state.
template <class W>
struct Object {
  PyObject_HEAD
  // > 0: that many shared borrows; -1: one exclusive borrow.
  std::intptr_t borrow;
  W value;
};

// The type object of wrapper `W`, set once per process when its class is made.
template <class W>
inline PyTypeObject* type_of = nullptr;

// The Python-facing class name of wrapper `W`, as conversion messages show it.
template <class W>
inline const char* class_name_of = "";

// A new object of `W`'s class holding `value`. Null with a Python error set
// when the allocation fails.
template <class W>
PyObject* wrap(W value) {
  PyTypeObject* type = type_of<W>;
  if (!type) return panic("class used before the module made it");
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<Object<W>*>(self);
  obj->borrow = 0;
  new (&obj->value) W(std::move(value));
  return self;
}

template <class W>
void dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<Object<W>*>(self);
  obj->value.~W();
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Raised by a class's tp_new: "cannot create 'builtins.X' instances".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Makes `W`'s class from its slots (getters, methods, repr, ...), with the
// dealloc and refused construction added; type name "builtins.<name>". Not a
// base type, no instance dict, no weak references. Returns a new reference
// to the type, making it only on the first call of the process.
template <class W>
PyObject* make_class(const char* spec_name, std::vector<PyType_Slot> slots) {
  if (!type_of<W>) {
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<W>)});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_construction)});
    slots.push_back({0, nullptr});
    PyType_Spec spec{spec_name, static_cast<int>(sizeof(Object<W>)), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) return nullptr;
    type_of<W> = reinterpret_cast<PyTypeObject*>(type);  // the cell keeps this reference
    std::size_t dot = std::string_view(spec_name).rfind('.');
    class_name_of<W> = dot == std::string_view::npos ? spec_name : spec_name + dot + 1;
  }
  Py_INCREF(type_of<W>);
  return reinterpret_cast<PyObject*>(type_of<W>);
}

// ---------------------------------------------------------------------------
// Borrows. Only Python code running inside a call (an argument's __index__,
// the iteration of a sequence argument) can reach an object that the call
// holds; the borrow state refuses what would conflict.

enum class Borrow { Shared, Exclusive };

// A shared borrow of an object of `W`'s class, released on destruction.
template <class W>
class Shared {
 public:
  // RuntimeError "Already mutably borrowed" while an exclusive borrow is held.
  static std::optional<Shared> take(PyObject* self) {
    auto* obj = reinterpret_cast<Object<W>*>(self);
    if (obj->borrow < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    ++obj->borrow;
    Py_INCREF(self);
    return Shared(obj);
  }
  Shared(Shared&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Shared& operator=(Shared&& o) noexcept {
    if (this != &o) {
      release();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~Shared() { release(); }
  const W& operator*() const { return obj_->value; }
  const W* operator->() const { return &obj_->value; }

 private:
  explicit Shared(Object<W>* obj) : obj_(obj) {}
  void release() {
    if (obj_) {
      --obj_->borrow;
      Py_DECREF(reinterpret_cast<PyObject*>(obj_));
      obj_ = nullptr;
    }
  }
  Object<W>* obj_;
};

// An exclusive borrow, released on destruction.
template <class W>
class Exclusive {
 public:
  // RuntimeError "Already borrowed" while any borrow is held.
  static std::optional<Exclusive> take(PyObject* self) {
    auto* obj = reinterpret_cast<Object<W>*>(self);
    if (obj->borrow != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    obj->borrow = -1;
    Py_INCREF(self);
    return Exclusive(obj);
  }
  Exclusive(Exclusive&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (obj_) {
      obj_->borrow = 0;
      Py_DECREF(reinterpret_cast<PyObject*>(obj_));
    }
  }
  W& operator*() const { return obj_->value; }
  W* operator->() const { return &obj_->value; }

 private:
  explicit Exclusive(Object<W>* obj) : obj_(obj) {}
  Object<W>* obj_;
};

// ---------------------------------------------------------------------------
// Conversions of one Python object into a core value. Each returns false with
// a Python error set: TypeError "'{}' object cannot be cast as '{}'" for a
// value of the wrong type, OverflowError for an integer out of range, the
// host's UnicodeEncodeError for a lone surrogate.

bool to_text(PyObject* obj, std::string& out);
bool to_text_list(PyObject* obj, std::vector<std::string>& out);  // a str is refused
bool to_u32(PyObject* obj, std::uint32_t& out);
bool to_u64(PyObject* obj, std::uint64_t& out);
bool to_i64(PyObject* obj, std::int64_t& out);
bool to_bool(PyObject* obj, bool& out);  // bool, or numpy's bool scalar
bool to_double(PyObject* obj, double& out);
bool to_text_double_map(PyObject* obj, std::unordered_map<std::string, double>& out);

// An object of `W`'s class, borrowed shared for as long as `out` lives.
template <class W>
bool to_object(PyObject* obj, std::optional<Shared<W>>& out) {
  if (Py_TYPE(obj) != type_of<W>) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", type_name(obj).c_str(), class_name_of<W>);
    return false;
  }
  out = Shared<W>::take(obj);
  return out.has_value();
}

// ---------------------------------------------------------------------------
// The call protocol.

// A function's parameters: every one positional-or-keyword, the first
// `required` without a default. `full_name` is how argument errors name the
// function: "open_index()" or "GraphIndex.read_node()".
struct Signature {
  static constexpr std::size_t kMaxParams = 16;

  const char* full_name;
  std::array<const char*, kMaxParams> names{};
  std::size_t count = 0;
  std::size_t required = 0;
};

consteval Signature signature(const char* full_name, std::size_t required, std::initializer_list<const char*> names) {
  if (names.size() > Signature::kMaxParams || required > names.size()) throw "bad parameter table";
  Signature s{full_name};
  for (const char* n : names) s.names[s.count++] = n;
  s.required = required;
  return s;
}

// The arguments of one call, matched to the parameters. Each conversion
// reads parameter `i` into `out` and leaves `out` as it was when the caller
// did not give it (so `out` starts as the default). It returns false with a
// Python error set; a TypeError is re-raised as "argument '{name}': {message}".
class Args {
 public:
  // Matches positional and keyword arguments; null with TypeError on a
  // missing, surplus, unknown or repeated argument.
  static std::optional<Args> bind(const Signature& sig, PyObject* args, PyObject* kwargs);

  // The argument object (borrowed), or null when not given.
  PyObject* get(std::size_t i) const { return values_[i].get(); }
  // Given and not None.
  bool present(std::size_t i) const { return values_[i] && values_[i].get() != Py_None; }

  bool text(std::size_t i, std::string& out) const;
  bool optional_text(std::size_t i, std::optional<std::string>& out) const;  // None means absent
  bool text_list(std::size_t i, std::vector<std::string>& out) const;        // None means empty
  bool u32(std::size_t i, std::uint32_t& out) const;
  bool u64(std::size_t i, std::uint64_t& out) const;
  bool i64(std::size_t i, std::int64_t& out) const;
  bool optional_i64(std::size_t i, std::optional<std::int64_t>& out) const;  // None means absent
  bool boolean(std::size_t i, bool& out) const;
  bool real(std::size_t i, double& out) const;
  bool optional_real(std::size_t i, std::optional<double>& out) const;  // None means absent
  bool text_double_map(std::size_t i, std::unordered_map<std::string, double>& out) const;  // None means empty

  template <class W>
  bool object(std::size_t i, std::optional<Shared<W>>& out) const {
    return !values_[i] || to_object<W>(values_[i].get(), out) || argument_error(i);
  }

  // For a conversion a later Part adds: rewraps the pending TypeError with
  // parameter i's name, leaving other errors alone. Always false.
  bool argument_error(std::size_t i) const;

 private:
  explicit Args(const Signature& sig) : sig_(&sig) {}
  const Signature* sig_;
  // Held strongly: the keyword dict may be one that Python code can reach
  // (operator.methodcaller passes its own), and converting one argument can
  // run code that empties it while later arguments are still to be read.
  std::array<Ref, Signature::kMaxParams> values_{};
};

// The entry point of a method of `W`'s class: matches the arguments, takes
// the borrow, then runs `impl(value, args)` with C++ exceptions turned into
// the panic exception. The borrow is released on every path.
template <class W, Borrow B, const Signature& S, auto Impl>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        auto bound = Args::bind(S, args, kwargs);
        if (!bound) return nullptr;
        if constexpr (B == Borrow::Shared) {
          auto held = Shared<W>::take(self);
          if (!held) return nullptr;
          return Impl(**held, *bound);
        } else {
          auto held = Exclusive<W>::take(self);
          if (!held) return nullptr;
          return Impl(**held, *bound);
        }
      },
      static_cast<PyObject*>(nullptr));
}

// The entry point of a module function or class method: no receiver borrow.
template <const Signature& S, auto Impl>
PyObject* function_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        auto bound = Args::bind(S, args, kwargs);
        if (!bound) return nullptr;
        return Impl(*bound);
      },
      static_cast<PyObject*>(nullptr));
}

// `doc` is the text signature in the host's convention, "name($self, a, b=1)\n--\n\n".
template <class W, Borrow B, const Signature& S, auto Impl>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<W, B, S, Impl>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

template <const Signature& S, auto Impl>
PyMethodDef function(const char* name, const char* doc, int extra_flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<S, Impl>)),
          METH_VARARGS | METH_KEYWORDS | extra_flags, doc};
}

// A read-only attribute: `impl(value)` under a shared borrow.
template <class W, auto Impl>
PyObject* getter_entry(PyObject* self, void*) {
  return guarded(
      [&]() -> PyObject* {
        auto held = Shared<W>::take(self);
        if (!held) return nullptr;
        return Impl(**held);
      },
      static_cast<PyObject*>(nullptr));
}

template <class W, auto Impl>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<W, Impl>, nullptr, doc, nullptr};
}

// __repr__ (or any unary slot returning an object) under a shared borrow.
template <class W, auto Impl>
PyObject* unary_slot(PyObject* self) {
  return getter_entry<W, Impl>(self, nullptr);
}

// The sentinel-terminated tables PyType_Spec wants, owned for the process.
PyMethodDef* method_table(std::vector<PyMethodDef> methods);
// The methods of every group, in the class's member order; nullopt when a
// group holds a method the order does not name.
std::optional<std::vector<PyMethodDef>> methods_in_order(const std::vector<std::vector<PyMethodDef>>& groups,
                                                         std::span<const char* const> order);
PyGetSetDef* getset_table(std::vector<PyGetSetDef> getters);

}  // namespace nimbrook::python
