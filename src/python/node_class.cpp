/*
 * Converts graph nodes and their YAML frontmatter into Python objects and defines the Python Node
 * class. yaml_value_to_py maps each untagged YAML value to None, bool, int, float, str, list or
 * dict, recursing through sequences and mappings. Mapping keys become str through key_text, which
 * gives doubles their YAML spelling through double_key and leaves out entries whose key is null, a
 * sequence or a mapping. Node exposes getters over the stored node plus to_markdown and to_dict,
 * all under a shared borrow.
 */
#include "node_class.h"

#include <charconv>
#include <cmath>
#include <variant>

namespace nimbrook::python {

namespace {

// The text a double shows as a mapping key: the shortest decimal that reads
// back as the same double, written as the YAML library writes numbers
// ("2.5", "1.0", "1e20", "1.5e-7") and ".inf", "-.inf", ".nan".
std::string double_key(double v) {
  // NaN and infinities are handled before to_chars because they have no digits to rearrange.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly, in the form
  // d.ddde±XX; 2.5 comes out as "2.5e+00".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+06"
  std::string out;
  // The sign is taken off first so that only digits and the point remain to split.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // The point is dropped, leaving the significant digits: "2.5" gives "25".
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped; a '-' is kept and parsed.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // value = digits * 10^k; kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  // For 2.5, digits is "25" and the exponent is 0, so k = 0 - 1 = -1 and kk = 2 + (-1) = 1.
  const int k = exponent - (length - 1);
  const int kk = length + k;
  // This branch handles whole numbers of up to 16 digits: 1.0 gives digits "1", k 0, kk 1 and the
  // text "1.0"; 1e15 gives "1000000000000000.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // kk - 1 is the original exponent, written without a '+' or leading zeros.
    out += std::to_string(kk - 1);
  }
  return out;
}

// The str key a mapping key becomes, or nullopt when the entry is left out.
std::optional<std::string> key_text(const yaml::Value& key) {
  const auto& data = key.untagged().data();
  // untagged() means a tagged key is judged by its underlying value.
  if (auto* s = std::get_if<std::string>(&data)) return *s;
  // Bool keys take the YAML spellings "true" and "false".
  if (auto* b = std::get_if<bool>(&data)) return *b ? "true" : "false";
  if (auto* u = std::get_if<std::uint64_t>(&data)) return std::to_string(*u);
  if (auto* i = std::get_if<std::int64_t>(&data)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&data)) return double_key(*d);
  return std::nullopt;
}

PyObject* mapping_to_py(const yaml::Mapping& mapping) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : mapping) {
    std::optional<std::string> text = key_text(key);
    // The entry is dropped because its key has no str form; the value is never converted.
    if (!text) continue;
    Ref k(to_py(*text));
    // If creating the key failed, the value is not converted and the null returns below.
    Ref v(k ? yaml_value_to_py(value) : nullptr);
    // Keys that share a text collapse into one: an int key 1 and a string key "1" both become "1",
    // and the later entry's value wins.
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* sequence_to_py(const yaml::Sequence& sequence) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(sequence.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    PyObject* item = yaml_value_to_py(sequence[i]);
    if (!item) return nullptr;
    // PyList_SetItem takes over item's reference, so item needs no release here; on a failure the
    // list's Ref frees the items already placed.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// --- Members. ---------------------------------------------------------------

PyObject* get_id(const PyNode& self) { return to_py(self.node.metadata.id); }
PyObject* get_node_type(const PyNode& self) { return to_py(self.node.metadata.node_type); }
// A missing source gives None.
PyObject* get_source(const PyNode& self) { return to_py_optional(self.node.metadata.source); }
PyObject* get_links(const PyNode& self) { return to_py_list(self.node.metadata.links); }
PyObject* get_body(const PyNode& self) { return to_py(self.node.body); }
PyObject* get_relative_path(const PyNode& self) { return to_py_path(self.node.relative_path); }

constexpr Signature kToMarkdown = signature("Node.to_markdown()", 0, {});
PyObject* to_markdown(const PyNode& self, const Args&) {
  // Rendering can fail; the failure is raised as a Python exception.
  Result<std::string> text = self.node.to_markdown();
  if (!text) return raise(std::move(text.error()));
  return to_py(*text);
}

// set_item always takes ownership of owned_value. A null value, meaning its conversion failed with
// an error already set, returns false without touching the dict.
bool set_item(PyObject* dict, const char* key, PyObject* owned_value) {
  Ref value(owned_value);
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

constexpr Signature kToDict = signature("Node.to_dict()", 0, {});
PyObject* to_dict(const PyNode& self, const Args&) {
  const node::NodeMetadata& meta = self.node.metadata;
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  // The keys go in the order id, type, then source only when present, links, the extra entries,
  // body, relative_path. An extra key equal to an earlier one would replace that value and keep
  // its earlier position.
  if (!set_item(dict.get(), "id", to_py(meta.id)) || !set_item(dict.get(), "type", to_py(meta.node_type))) return nullptr;
  if (meta.source && !set_item(dict.get(), "source", to_py(*meta.source))) return nullptr;
  if (!set_item(dict.get(), "links", to_py_list(meta.links))) return nullptr;
  // A frontmatter key "body" or "relative_path" keeps its sorted place and is
  // given the node's own value below, as dict insertion does.
  for (const auto& [key, value] : meta.extra) {
    Ref k(to_py(key));
    Ref v(k ? yaml_value_to_py(value) : nullptr);
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  if (!set_item(dict.get(), "body", to_py(self.node.body)) ||
      !set_item(dict.get(), "relative_path", to_py_path(self.node.relative_path))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* repr(const PyNode& self) {
  std::string text = "Node(id=" + quote(self.node.metadata.id) + ", type=" + quote(self.node.metadata.node_type) + ")";
  return to_py(text);
}

}  // namespace

PyObject* yaml_value_to_py(const yaml::Value& value) {
  const auto& data = value.untagged().data();
  // Tags are stripped, so only the underlying value decides the Python type.
  if (std::holds_alternative<yaml::Null>(data)) return none();
  if (auto* b = std::get_if<bool>(&data)) return to_py_bool(*b);
  // Unsigned and signed integers both become Python int.
  if (auto* u = std::get_if<std::uint64_t>(&data)) return to_py_u64(*u);
  if (auto* i = std::get_if<std::int64_t>(&data)) return to_py_i64(*i);
  if (auto* d = std::get_if<double>(&data)) return PyFloat_FromDouble(*d);
  if (auto* s = std::get_if<std::string>(&data)) return to_py(*s);
  if (auto* seq = std::get_if<yaml::Sequence>(&data)) return sequence_to_py(*seq);
  if (auto* map = std::get_if<yaml::Mapping>(&data)) return mapping_to_py(*map);
  // A value that still holds a tag after untagged() matches none of the cases above and ends in
  // panic.
  return panic("untagged YAML value holds a tag");
}

PyObject* make_node_class() {
  static PyGetSetDef* getters = getset_table({
      getter<PyNode, get_id>("id"),
      getter<PyNode, get_node_type>("node_type"),
      getter<PyNode, get_source>("source"),
      getter<PyNode, get_links>("links"),
      getter<PyNode, get_body>("body"),
      getter<PyNode, get_relative_path>("relative_path"),
  });
  // Both methods take a shared borrow; the class has getters only, and no setters.
  static PyMethodDef* methods = method_table({
      method<PyNode, Borrow::Shared, kToMarkdown, to_markdown>("to_markdown", "to_markdown($self)\n--\n\n"),
      method<PyNode, Borrow::Shared, kToDict, to_dict>("to_dict", "to_dict($self)\n--\n\n"),
  });
  return make_class<PyNode>("builtins.Node", {
                                                 {Py_tp_getset, getters},
                                                 {Py_tp_methods, methods},
                                                 {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<PyNode, repr>)},
                                             });
}

}  // namespace nimbrook::python
