// FunctionRef: the one non-owning reference to a callable. Two pointers, no
// allocation (which std::function does not promise); the standard's own
// function_ref is C++26.
//
// Plain C++, no Python.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kelm {

// A non-owning reference to a callable of type R(A...); the callable must
// outlive every copy. Copying one copies the reference: the constructor
// template is closed to FunctionRef itself, which it would otherwise win over
// the copy constructor for a non-const source and wrap a pointer to the
// (possibly temporary) original instead.
template <class Signature>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F& f)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

private:
    void* object_;
    R (*call_)(void*, A...);
};

}  // namespace kelm
