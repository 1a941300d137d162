// A visitor made of lambdas, one per alternative: std::visit(Overloaded{[](const A&) {...},
// [](const B&) {...}}, value).
#pragma once

namespace txq::cli {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace txq::cli
