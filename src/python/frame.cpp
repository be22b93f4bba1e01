/*
 * Implements the binding layer declared in frame.h. It converts core values into new Python
 * references, and raises NimBrookError and the panic exception, whose types are made lazily and
 * cached in function statics. It converts Python arguments into core values, and Args::bind
 * matches a call's positional and keyword arguments against a Signature. A call runs bind first
 * and then one Args reader per parameter. Each step returns false or null with a Python error set,
 * and the reader renames a plain TypeError with the parameter's name. The method and getter tables
 * are heap arrays ending in a zeroed sentinel, kept for the process.
 */
#include "frame.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "text.h"

namespace nimbrook::python {

// ---------------------------------------------------------------------------
// Python values.

PyObject* to_py(std::string_view utf8) {
  // PyUnicode_FromStringAndSize decodes strictly and raises on invalid UTF-8, so invalid text is
  // first rebuilt by text::lossy.
  if (text::is_valid_utf8(utf8)) return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
  std::string fixed = text::lossy(utf8);
  return PyUnicode_FromStringAndSize(fixed.data(), static_cast<Py_ssize_t>(fixed.size()));
}

// Uses the path's native representation, with any invalid UTF-8 replaced by text::lossy.
std::string display(const std::filesystem::path& path) { return text::lossy(path.native()); }

PyObject* to_py_path(const std::filesystem::path& path) { return to_py(display(path)); }

PyObject* to_py_optional(const std::optional<std::string>& text) { return text ? to_py(*text) : none(); }

PyObject* to_py_list(std::span<const std::string> texts) {
  // The Ref owns the list while it is filled, so an item that fails to convert drops the partly
  // filled list.
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_py(texts[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

PyObject* to_py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py_i64(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* none() {
  // Callers hand the result back as a new reference, so None needs its own increment.
  Py_INCREF(Py_None);
  return Py_None;
}

// ---------------------------------------------------------------------------
// Errors.

PendingError map_err(Error error) { return {PendingError::Type::NimBrook, error.message()}; }

// Cached for the process. On failure the error is cleared and replaced with the panic exception,
// and the static stays null, so the next call tries again.
PyObject* nimbrook_error_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("_nimbrook.PyNimBrookError", PyExc_Exception, nullptr);
    if (!type) {
      PyErr_Clear();
      return panic("Failed to initialize new exception type.");
    }
  }
  return type;
}

PyObject* raise(const PendingError& error) {
  PyObject* type = nullptr;
  switch (error.type) {
    case PendingError::Type::NimBrook:
      type = nimbrook_error_type();
      // Creating the type failed and its error is already set, so nothing more is raised.
      if (!type) return nullptr;
      break;
    case PendingError::Type::Value:
      type = PyExc_ValueError;
      break;
  }
  // If the message cannot be converted, that conversion's error stays set instead of the intended
  // one.
  Ref message(to_py(error.message));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

PyObject* panic(std::string_view message, std::source_location where) {
  // The report is printed before anything else, so it appears even when the exception type cannot
  // be made. %.*s is used because a string_view need not be null-terminated.
  std::fprintf(stderr, "nimbrook: internal invariant failed at %s:%u: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(message.size()), message.data());
  static PyObject* type = nullptr;
  // Made once and cached. A failed creation leaves it null, so a later panic tries again.
  if (!type) {
    type = PyErr_NewException("pyo3_runtime.PanicException", PyExc_BaseException, nullptr);
    if (!type) return nullptr;  // the host's error stays pending
  }
  Ref text(to_py(message));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

namespace {

// str(attr) of `obj`'s attribute as UTF-8, or "<unknown>" (clearing the error).
std::string attribute_text(PyObject* obj, const char* attr) {
  Ref value(PyObject_GetAttrString(obj, attr));
  // A missing attribute or a value that is not a str falls through to "<unknown>". PyErr_Clear
  // also drops an encoding error.
  if (value && PyUnicode_Check(value.get())) {
    Ref bytes(PyUnicode_AsUTF8String(value.get()));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (bytes && PyBytes_AsStringAndSize(bytes.get(), &data, &size) == 0) return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return "<unknown>";
}

}  // namespace

std::string type_name(PyObject* obj) {
  // Reads __qualname__ from the object's type, so a nested class shows its dotted path.
  return attribute_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  auto* t = reinterpret_cast<PyObject*>(type);
  std::string module = attribute_text(t, "__module__");
  std::string qualname = attribute_text(t, "__qualname__");
  // For a type made from the spec "builtins.ResolvedConfig", __module__ is "builtins", so the
  // message reads "cannot create 'builtins.ResolvedConfig' instances".
  PyErr_Format(PyExc_TypeError, "cannot create '%s.%s' instances", module.c_str(), qualname.c_str());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Conversions.

namespace {

bool cast_error(PyObject* obj, const char* target) {
  // Always false, so callers can write `return cast_error(...)`; for example "'int' object cannot
  // be cast as 'str'".
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", type_name(obj).c_str(), target);
  return false;
}

// `obj` through the index protocol (__index__ only: a float is refused), as
// a signed or unsigned 64-bit value.
bool index_value(PyObject* obj, auto&& read) {
  // PyNumber_Index raises TypeError for a float or any object without __index__.
  Ref number(PyNumber_Index(obj));
  if (!number) return false;
  return read(number.get());
}

// A signed value through PyLong_AsLong where `long` holds 64 bits, so that
// an int beyond them is refused with the message Python programs see from
// other extensions ("Python int too large to convert to C long").
long long as_long(PyObject* n) {
  if constexpr (sizeof(long) == sizeof(long long)) {
    return PyLong_AsLong(n);
  } else {
    return PyLong_AsLongLong(n);
  }
}

}  // namespace

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return cast_error(obj, "str");
  Ref bytes(PyUnicode_AsUTF8String(obj));  // UnicodeEncodeError for a lone surrogate
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_text_list(PyObject* obj, std::vector<std::string>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a list of str, got a single 'str'");
    return false;
  }
  if (!PySequence_Check(obj)) return cast_error(obj, "Sequence");
  Ref iter(PyObject_GetIter(obj));
  if (!iter) return false;
  std::vector<std::string> items;
  while (Ref item{PyIter_Next(iter.get())}) {
    std::string text;
    if (!to_text(item.get(), text)) return false;
    items.push_back(std::move(text));
  }
  if (PyErr_Occurred()) return false;
  out = std::move(items);
  return true;
}

bool to_u32(PyObject* obj, std::uint32_t& out) {
  return index_value(obj, [&](PyObject* n) {
    long long v = as_long(n);
    // -1 is both a valid value and the error marker, so only a pending error means failure.
    if (v == -1 && PyErr_Occurred()) return false;
    // Both negatives and values above 4294967295 get the same OverflowError; for example
    // 4294967296 and -1 are refused alike.
    if (v < 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
  });
}

bool to_u64(PyObject* obj, std::uint64_t& out) {
  return index_value(obj, [&](PyObject* n) {
    // This call raises OverflowError for a negative int or for one above 2**64-1.
    unsigned long long v = PyLong_AsUnsignedLongLong(n);
    // 2**64-1 converts to the error marker too, so a pending error is what tells the two apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
  });
}

bool to_i64(PyObject* obj, std::int64_t& out) {
  return index_value(obj, [&](PyObject* n) {
    long long v = as_long(n);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
  });
}

bool to_bool(PyObject* obj, bool& out) {
  // Only True and False are taken; an int such as 1 is refused with the cast error.
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  // numpy's boolean scalar, recognised by its type's name and module so that
  // numpy is never imported here.
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  std::string module = attribute_text(type, "__module__");
  std::string name = attribute_text(type, "__name__");
  // Either type name is accepted as numpy's boolean scalar.
  if (module == "numpy" && (name == "bool_" || name == "bool")) {
    Ref method(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", type_name(obj).c_str());
      return false;
    }
    // __bool__ is looked up on the type and called with obj as its self.
    Ref result(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
    if (!result) return false;
    if (!PyBool_Check(result.get())) return cast_error(result.get(), "bool");
    out = result.get() == Py_True;
    return true;
  }
  return cast_error(obj, "bool");
}

bool to_double(PyObject* obj, double& out) {
  double v = PyFloat_AsDouble(obj);  // float, __float__ or __index__
  // -1.0 is a valid float, so as with the integers only a pending error means failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_text_double_map(PyObject* obj, std::unordered_map<std::string, double>& out) {
  if (!PyDict_Check(obj)) return cast_error(obj, "dict");
  // A snapshot: converting a value may run Python code that changes the dict.
  Ref items(PyDict_Items(obj));
  if (!items) return false;
  std::unordered_map<std::string, double> map;
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    std::string key;
    double value = 0;
    // Each snapshot item is a (key, value) tuple. Any key that is not a str, or any value that is
    // not a float, fails the whole map.
    if (!to_text(PyTuple_GetItem(pair, 0), key) || !to_double(PyTuple_GetItem(pair, 1), value)) return false;
    map.insert_or_assign(std::move(key), value);
  }
  // out is assigned only after every item converts, so a failure leaves the caller's default
  // untouched.
  out = std::move(map);
  return true;
}

// ---------------------------------------------------------------------------
// The call protocol.

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string parameter_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // With three names, i=1 adds ", " and i=2 adds ", and ". With two names there is no comma,
      // only " and ".
      if (names.size() > 2) out += ',';
      out += i == names.size() - 1 ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

std::optional<Args> Args::bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
  Args bound(sig);
  // A null args tuple counts as no positional arguments.
  Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) return std::nullopt;
  auto positional = static_cast<std::size_t>(given);
  // Positionals beyond count are not stored; the surplus check below reports them.
  for (std::size_t i = 0; i < positional && i < sig.count; ++i) {
    bound.values_[i] = Ref::borrowed(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
  }
  if (positional > sig.count) {
    const char* was = positional == 1 ? "was" : "were";
    // For example, with count 2, required 1 and 3 given: "f() takes from 1 to 2 positional
    // arguments but 3 were given".
    if (sig.required != sig.count) {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given", sig.full_name,
                   sig.required, sig.count, positional, was);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", sig.full_name, sig.count,
                   positional, was);
    }
    return std::nullopt;
  }
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::size_t found = sig.count;
      // A key that is not a str matches no parameter and is reported as unexpected, shown through
      // %S.
      if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < sig.count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            found = i;
            break;
          }
        }
      }
      if (found == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.full_name, key);
        return std::nullopt;
      }
      // A dict holds no duplicate keys, so this catches a parameter given both by position and by
      // keyword.
      if (bound.values_[found]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name, sig.names[found]);
        return std::nullopt;
      }
      bound.values_[found] = Ref::borrowed(value);
    }
  }
  std::vector<const char*> missing;
  // Only the first `required` parameters are checked. Later ones may stay null, and their readers
  // then leave the default.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!bound.values_[i]) missing.push_back(sig.names[i]);
  }
  if (!missing.empty()) {
    std::string list = parameter_list(missing);
    // For example, two missing give "f() missing 2 required positional arguments: 'a' and 'b'".
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name, missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return std::nullopt;
  }
  return bound;
}

bool Args::argument_error(std::size_t i) const {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetch moves the three references out of the error indicator into these locals.
  PyErr_Fetch(&type, &value, &traceback);
  // Only a plain TypeError is renamed: a subclass, an OverflowError, the
  // encoding error or a refused borrow pass unchanged.
  if (type != PyExc_TypeError) {
    // Restore hands the same references back, so the original error stays pending unchanged.
    PyErr_Restore(type, value, traceback);
    return false;
  }
  // Normalizing makes value an exception instance for PyObject_Str. The Refs then release the
  // original on every return.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref first_type(type), first(value), first_traceback(traceback);
  Ref first_text(PyObject_Str(first.get()));
  if (!first_text) return false;
  // For example, "argument 'path': 'int' object cannot be cast as 'str'".
  Ref renamed(PyUnicode_FromFormat("argument '%s': %U", sig_->names[i], first_text.get()));
  if (!renamed) return false;
  Ref error(PyObject_CallFunctionObjArgs(PyExc_TypeError, renamed.get(), nullptr));
  if (!error) return false;
  // The new error takes over the first one's cause, not the first one itself.
  if (PyObject* cause = PyException_GetCause(first.get())) PyException_SetCause(error.get(), cause);  // steals
  PyErr_SetObject(PyExc_TypeError, error.get());
  return false;
}

bool Args::text(std::size_t i, std::string& out) const {
  // An argument that was not given yields true with out unchanged. A failed conversion goes
  // through argument_error, which always returns false.
  return !values_[i] || to_text(values_[i].get(), out) || argument_error(i);
}

bool Args::optional_text(std::size_t i, std::optional<std::string>& out) const {
  if (!present(i)) {
    // An explicit None resets out; an omitted argument keeps out as the caller set it.
    if (values_[i]) out.reset();
    return true;
  }
  std::string text;
  if (!to_text(values_[i].get(), text)) return argument_error(i);
  out = std::move(text);
  return true;
}

bool Args::text_list(std::size_t i, std::vector<std::string>& out) const {
  if (!present(i)) {
    // An explicit None clears the list, as the optional readers reset their value.
    if (values_[i]) out.clear();
    return true;
  }
  return to_text_list(values_[i].get(), out) || argument_error(i);
}

bool Args::u32(std::size_t i, std::uint32_t& out) const {
  return !values_[i] || to_u32(values_[i].get(), out) || argument_error(i);
}

bool Args::u64(std::size_t i, std::uint64_t& out) const {
  return !values_[i] || to_u64(values_[i].get(), out) || argument_error(i);
}

bool Args::i64(std::size_t i, std::int64_t& out) const {
  return !values_[i] || to_i64(values_[i].get(), out) || argument_error(i);
}

bool Args::optional_i64(std::size_t i, std::optional<std::int64_t>& out) const {
  if (!present(i)) {
    if (values_[i]) out.reset();
    return true;
  }
  std::int64_t v = 0;
  if (!to_i64(values_[i].get(), v)) return argument_error(i);
  out = v;
  return true;
}

bool Args::boolean(std::size_t i, bool& out) const {
  return !values_[i] || to_bool(values_[i].get(), out) || argument_error(i);
}

bool Args::real(std::size_t i, double& out) const {
  return !values_[i] || to_double(values_[i].get(), out) || argument_error(i);
}

bool Args::optional_real(std::size_t i, std::optional<double>& out) const {
  if (!present(i)) {
    if (values_[i]) out.reset();
    return true;
  }
  double v = 0;
  if (!to_double(values_[i].get(), v)) return argument_error(i);
  out = v;
  return true;
}

bool Args::text_double_map(std::size_t i, std::unordered_map<std::string, double>& out) const {
  if (!present(i)) {
    if (values_[i]) out.clear();
    return true;
  }
  return to_text_double_map(values_[i].get(), out) || argument_error(i);
}

// ---------------------------------------------------------------------------
// Class tables.

PyMethodDef* method_table(std::vector<PyMethodDef> methods) {
  // The table is allocated with new[] and never deleted, because the type built from it keeps
  // pointing into it.
  auto* table = new PyMethodDef[methods.size() + 1];
  for (std::size_t i = 0; i < methods.size(); ++i) table[i] = methods[i];
  table[methods.size()] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  return table;
}

std::optional<std::vector<PyMethodDef>> methods_in_order(const std::vector<std::vector<PyMethodDef>>& groups,
                                                         std::span<const char* const> order) {
  std::vector<PyMethodDef> ordered;
  std::size_t grouped = 0;
  for (const char* name : order) {
    for (const auto& group : groups) {
      for (const PyMethodDef& m : group) {
        // Names in the order that match no group method are skipped.
        if (std::strcmp(m.ml_name, name) == 0) ordered.push_back(m);
      }
    }
  }
  for (const auto& group : groups) grouped += group.size();
  // Counting catches a group method the order omits. For example, groups of 1 and 1 with an order
  // naming only one method give 1 against 2, so the result is nullopt.
  if (ordered.size() != grouped) return std::nullopt;
  return ordered;
}

PyGetSetDef* getset_table(std::vector<PyGetSetDef> getters) {
  auto* table = new PyGetSetDef[getters.size() + 1];
  for (std::size_t i = 0; i < getters.size(); ++i) table[i] = getters[i];
  // The zeroed entry marks the end of the table, as PyType_Spec requires.
  table[getters.size()] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  return table;
}

}  // namespace nimbrook::python
