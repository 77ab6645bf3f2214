/*
 * Builds heap types from a ClassSpec and wraps owned native values in instances of them. type()
 * creates the type lazily and caches it. It makes one getset entry per getter, each with that
 * Getter as its closure, so result_get can call it with the instance's value. wrap_owned allocates
 * an instance and stores the value and its destroy function; when it cannot wrap, it destroys the
 * value instead. result_dealloc destroys the value, frees the object through the type's tp_free,
 * then drops the instance's reference to its heap type.
 */
#include "module/result_class.hpp"

#include <cstring>

namespace kelm::py {

namespace {

struct ResultObject {
    PyObject_HEAD
    void* value;
    void (*destroy)(void*);
};

void result_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<ResultObject*>(self);
    if (object->value != nullptr) object->destroy(object->value);
    PyTypeObject* type = Py_TYPE(self);
    // The type is read before freeing because self is gone afterwards.
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    // Instances of a heap type hold a reference to it, which is dropped last.
    Py_DECREF(type);
}

PyObject* result_get(PyObject* self, void* closure) {
    // The closure is an element of spec_.getters, so that table must outlive the type.
    const auto* getter = static_cast<const Getter*>(closure);
    return getter->get(reinterpret_cast<ResultObject*>(self)->value);
}

}  // namespace

PyTypeObject* ResultClass::type() {
    if (type_ != nullptr) return type_;
    // The table lives in the member getset_, so it stays alive after this call returns; the null
    // entry at the end terminates it.
    getset_.clear();
    for (const Getter& g : spec_.getters) {
        getset_.push_back(PyGetSetDef{g.name, result_get, nullptr, nullptr, const_cast<Getter*>(&g)});
    }
    getset_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)});
    slots.push_back({Py_tp_doc, const_cast<char*>(spec_.doc)});
    slots.push_back({Py_tp_getset, getset_.data()});
    if (spec_.methods != nullptr) slots.push_back({Py_tp_methods, spec_.methods});
    if (spec_.length != nullptr) slots.push_back({Py_sq_length, reinterpret_cast<void*>(spec_.length)});
    slots.push_back({0, nullptr});

    PyType_Spec type_spec{};
    type_spec.name = spec_.qualified_name;
    type_spec.basicsize = static_cast<int>(sizeof(ResultObject));
    type_spec.itemsize = 0;
    // Instances cannot be created from Python; only wrap_owned makes them.
    type_spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type_spec.slots = slots.data();
    // On failure type_ stays null, so the next call tries again.
    type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    return type_;
}

bool ResultClass::is_instance(PyObject* object) const {
    // Before type() has first succeeded, no object matches.
    return type_ != nullptr && PyObject_TypeCheck(object, type_);
}

PyObject* ResultClass::wrap_owned(void* value) {
    PyTypeObject* tp = type();
    if (tp == nullptr) {
        // Both failure paths destroy the value, so ownership passed in is never leaked.
        spec_.destroy(value);
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = alloc(tp, 0);
    if (self == nullptr) {
        spec_.destroy(value);
        return nullptr;
    }
    auto* object = reinterpret_cast<ResultObject*>(self);
    object->value = value;
    object->destroy = spec_.destroy;
    return self;
}

const char* ResultClass::short_name() const {
    // "builtins.Encoded" gives "Encoded".
    const char* dot = std::strrchr(spec_.qualified_name, '.');
    return dot != nullptr ? dot + 1 : spec_.qualified_name;
}

const void* ResultClass::value_of(PyObject* object) { return reinterpret_cast<ResultObject*>(object)->value; }

}  // namespace kelm::py
