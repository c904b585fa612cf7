// A read-only view of a dictionary for handing a map to code that may read it
// but not change it. The view wraps the map without copying: later changes made
// directly on the wrapped map show through it, and every change attempted
// through the view raises NotSupportedError("This dictionary is read-only").
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "platform/engine/errors.h"
#pragma GCC visibility push(default)

template <typename TKey, typename TValue, typename Map = std::map<TKey, TValue>>
class ReadOnlyDictionary {
 public:
  using Pair = std::pair<const TKey, TValue>;
  using const_iterator = typename Map::const_iterator;

  explicit ReadOnlyDictionary(const Map& dictionary) : _dictionary(dictionary) {}

  // Reads, forwarded to the wrapped map. A missing key fails as there (std::out_of_range).
  const TValue& operator[](const TKey& key) const { return _dictionary.at(key); }
  bool ContainsKey(const TKey& key) const { return _dictionary.find(key) != _dictionary.end(); }
  bool TryGetValue(const TKey& key, TValue& value) const {
    auto it = _dictionary.find(key);
    if (it == _dictionary.end()) {
      value = TValue{};
      return false;
    }
    value = it->second;
    return true;
  }
  std::vector<TKey> Keys() const {
    std::vector<TKey> out;
    out.reserve(_dictionary.size());
    for (auto& p : _dictionary) out.push_back(p.first);
    return out;
  }
  std::vector<TValue> Values() const {
    std::vector<TValue> out;
    out.reserve(_dictionary.size());
    for (auto& p : _dictionary) out.push_back(p.second);
    return out;
  }
  std::size_t Count() const { return _dictionary.size(); }
  bool IsReadOnly() const { return true; }
  bool Contains(const std::pair<TKey, TValue>& pair) const {
    auto it = _dictionary.find(pair.first);
    return it != _dictionary.end() && it->second == pair.second;
  }
  // Copies the pairs into `array` from `arrayIndex`; the array must have room.
  void CopyTo(std::vector<std::pair<TKey, TValue>>& array, std::size_t arrayIndex) const {
    if (arrayIndex > array.size() || array.size() - arrayIndex < _dictionary.size())
      throw kt::ArgumentError("The destination array is not long enough to copy all the items in the collection.");
    for (auto& p : _dictionary) array[arrayIndex++] = {p.first, p.second};
  }
  const_iterator begin() const { return _dictionary.begin(); }
  const_iterator end() const { return _dictionary.end(); }
  const_iterator GetEnumerator() const { return _dictionary.begin(); }

  // Changes: all refused, nothing changes.
  [[noreturn]] void Set(const TKey&, const TValue&) { Refuse(); }
  [[noreturn]] void Add(const TKey&, const TValue&) { Refuse(); }
  [[noreturn]] void Add(const std::pair<TKey, TValue>&) { Refuse(); }
  [[noreturn]] bool Remove(const TKey&) { Refuse(); }
  [[noreturn]] bool Remove(const std::pair<TKey, TValue>&) { Refuse(); }
  [[noreturn]] void Clear() { Refuse(); }

 private:
  [[noreturn]] static void Refuse() { throw kt::NotSupportedError("This dictionary is read-only"); }
  const Map& _dictionary;
};
#pragma GCC visibility pop
