// Request parameters: per request, a map from name to the list of its values,
// body values first, then query values. Names and values are byte strings,
// names compared byte for byte. Owned by the request that gathered them; not
// shared between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace notesd::server {

class Params {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // True when the name occurred at least once, even with an empty value.
  bool has(std::string_view name) const { return map_.find(name) != map_.end(); }

  // The first value of the name, or the empty text when it is absent.
  std::string_view value(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? std::string_view() : std::string_view(it->second.front());
  }

  // Every value of the name in order; empty when it is absent.
  const std::vector<std::string>& values(std::string_view name) const {
    static const std::vector<std::string> kNone;
    auto it = map_.find(name);
    return it == map_.end() ? kNone : it->second;
  }

  void add(std::string name, std::string value) {
    map_[std::move(name)].push_back(std::move(value));
  }

  // Appends every value of `other` behind the values of the same name.
  void append(const Params& other) {
    for (const auto& [name, list] : other.map_) {
      auto& mine = map_[name];
      mine.insert(mine.end(), list.begin(), list.end());
    }
  }

  const Map& map() const { return map_; }

 private:
  Map map_;
};

}  // namespace notesd::server
