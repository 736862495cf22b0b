// Small generic list helpers. Pure functions.
#ifndef LANEFOLD_ROUTE_SLICES_H_
#define LANEFOLD_ROUTE_SLICES_H_

#include <vector>

namespace lanefold {

// The elements of `ss` that pass `test`, in their order.
template <typename T, typename Pred>
std::vector<T> Filter(const std::vector<T>& ss, Pred test) {
  std::vector<T> ret;
  for (const T& s : ss) {
    if (test(s)) ret.push_back(s);
  }
  return ret;
}

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_SLICES_H_
