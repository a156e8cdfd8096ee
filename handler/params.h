// Request parameters: the form pairs of a URL-encoded body and of the query,
// body values first, then query values. Names and values are byte strings,
// names compared byte for byte. Nothing is split up front: a name asked for
// is looked up in the texts themselves, and only the values asked for are
// decoded and kept, so a body of ten megabytes of tiny pairs costs its own
// bytes, not a map of them. The texts must outlive the Params. Owned by the
// request that gathered them; not shared between threads.
#pragma once

#include <forward_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace notesd::handler {

class Params {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // No parameters at all.
  Params() = default;
  // `body`: the text of a form body whose values count (none when absent);
  // `query`: the raw query. Both are split by the same form rules.
  Params(std::optional<std::string_view> body, std::string_view query);

  // True when the name occurred at least once, even with an empty value.
  bool has(std::string_view name) const;

  // The first value of the name, or the empty text when it is absent. The
  // view lives as long as the Params.
  std::string_view value(std::string_view name) const;

  // Every name with its values, each name's in order. The endpoints look up
  // names one by one; this is for the test kit, whose sample server answers
  // with every parameter it was sent.
  Map map() const;

  // False when a piece of either text was dropped by the form rules.
  bool whole() const { return whole_; }

 private:
  std::optional<std::string_view> body_;
  std::string_view query_;
  bool whole_ = true;
  // Values that had to be decoded (an escape or a "+" in them), by name; a
  // list, so the views handed out stay put, and empty (no allocation) when
  // every value asked for is its own raw text.
  mutable std::forward_list<std::pair<std::string, std::string>> decoded_;
};

}  // namespace notesd::handler
