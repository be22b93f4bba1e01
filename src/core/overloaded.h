// Overloaded: one visitor made of several lambdas, for std::visit over the
// core's variants.
#pragma once

namespace nimbrook {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisers.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace nimbrook
