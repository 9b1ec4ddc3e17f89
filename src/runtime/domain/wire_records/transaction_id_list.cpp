/*
 * Turns transaction ids into 16-byte values where their text allows it, and sorts, merges and
 * searches them in the byte order of their texts. A builder gathers ids in one form and switches
 * the whole list to text at the first id that has no compact form; finishing it computes the byte
 * order and refuses empty or repeated ids. The sorted collection walks that order to fill two
 * ascending vectors, one per form, so its merges and lookups need no further full sort. An id's
 * own text decides which vector it belongs to, whichever form its list used. Text ids there are
 * views, so the lists must stay alive.
 */
#include "runtime/domain/wire_records/transaction_id_list.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "runtime/domain/lower_hex.hpp"
#include "runtime/domain/text_order.hpp"

namespace tessoradb::runtime {
namespace {

std::array<char, kCompactIdDigits> digits_of(const CompactTransactionId& id) noexcept {
  // Left uninitialised because the loop writes all 32 places: byte 0 fills 0 and 1, byte 15 fills
  // 30 and 31.
  std::array<char, kCompactIdDigits> digits;
  for (std::size_t at = 0; at < id.size(); ++at) {
    digits[2 * at] = lower_hex::kDigits[id[at] >> 4];
    digits[2 * at + 1] = lower_hex::kDigits[id[at] & 0x0f];
  }
  return digits;
}

std::string text_of(const CompactTransactionId& id) {
  const auto digits = digits_of(id);
  return std::string(digits.data(), digits.size());
}

// Eight of the id's bytes as an integer that orders as they do.
std::uint64_t half(const CompactTransactionId& id, std::size_t from) noexcept {
  std::uint64_t value = 0;
  std::memcpy(&value, id.data() + from, sizeof value);
  // The first byte must be the most significant for integers to order as the bytes do. On a
  // little-endian machine, bytes 01 00 then zeros load as 1 and 00 ff then zeros as 65280, the
  // wrong way round; swapping puts the leading 01 on top.
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

// The byte order of compact ids when no two are equal; none otherwise.
// Random ids almost always differ in their first eight bytes: those are
// radix sorted, and only ties look at the rest.
std::optional<std::vector<std::uint32_t>> distinct_compact_order(
    const std::vector<CompactTransactionId>& ids) {
  using text_order_detail::Keyed;
  std::vector<Keyed> keyed;
  keyed.reserve(ids.size());
  // The position travels with the key, so the ids stay where they are and the remaining eight
  // bytes can be looked up later.
  for (std::size_t at = 0; at < ids.size(); ++at) keyed.push_back({half(ids[at], 0), at});
  if (keyed.size() < text_order_detail::kRadixFrom) {
    std::ranges::sort(keyed, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  } else {
    text_order_detail::radix_sort_by_key(keyed);
  }
  const auto by_rest = [&ids](const Keyed& a, const Keyed& b) {
    return half(ids[a.position], 8) < half(ids[b.position], 8);
  };
  // Entries with equal first halves are now neighbours. Each such run is ordered by its second
  // halves, which also makes equal ids adjacent, so comparing neighbours finds every repeat.
  for (auto run = keyed.begin(); run != keyed.end();) {
    const auto end = std::find_if(
        run + 1, keyed.end(), [key = run->key](const Keyed& entry) { return entry.key != key; });
    if (end - run > 1) {
      std::sort(run, end, by_rest);
      for (auto at = run + 1; at != end; ++at) {
        if (ids[(at - 1)->position] == ids[at->position]) return std::nullopt;
      }
    }
    run = end;
  }
  std::vector<std::uint32_t> order;
  order.reserve(keyed.size());
  // The narrowing loses nothing: finish refuses larger counts before it asks for an order.
  for (const Keyed& entry : keyed) order.push_back(static_cast<std::uint32_t>(entry.position));
  return order;
}

std::optional<std::vector<std::uint32_t>> distinct_texts_order(
    const std::vector<std::string>& ids) {
  // An empty id has no compact form, so any list holding one arrives here as text, and this is the
  // only check for it that is needed.
  if (std::ranges::any_of(ids, &std::string::empty)) return std::nullopt;
  auto order = distinct_text_order(std::span<const std::string>(ids));
  if (!order) return std::nullopt;
  return std::vector<std::uint32_t>(order->begin(), order->end());
}

// The first place at or after `from` whose element is not below `value`,
// galloping: the distance is doubled until an element is not below.
template <class Iterator, class Value>
Iterator gallop(Iterator from, Iterator end, const Value& value) {
  // Everything before low is known to be below the value, and high is either the end or the next
  // element to probe. For an answer at index 8 of a long range, the probes are 0, 2, 5 and 10, and
  // the binary search then covers only 6 up to 10.
  Iterator low = from;
  Iterator high = from;
  for (std::size_t step = 1; high != end && *high < value; step *= 2) {
    low = high + 1;
    // Clamping to what is left keeps high from passing the end, where the loop stops without
    // reading.
    high = low + static_cast<std::ptrdiff_t>(std::min(step, static_cast<std::size_t>(end - low)));
  }
  return std::lower_bound(low, high, value);
}

}  // namespace

std::optional<CompactTransactionId> compact_transaction_id(std::string_view text) noexcept {
  if (text.size() != kCompactIdDigits) return std::nullopt;
  CompactTransactionId id;
  for (std::size_t at = 0; at < id.size(); ++at) {
    const int high = lower_hex::digit_value(text[2 * at]);
    const int low = lower_hex::digit_value(text[2 * at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: a and 3 give 10 << 4 | 3, which is 0xa3.
    id[at] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

// --- TransactionIdList

void TransactionIdList::Builder::reserve(std::size_t count) {
  if (as_texts_) {
    texts_.reserve(count);
  } else {
    compact_.reserve(count);
  }
}

void TransactionIdList::Builder::add(std::string_view id) {
  if (!as_texts_) {
    if (const auto compact = compact_transaction_id(id)) {
      compact_.push_back(*compact);
      return;
    }
    // One id without the compact form: the whole list is kept as text.
    texts_.reserve(compact_.capacity());
    // Earlier ids are rewritten in the order they were added, so their positions do not change
    // with the form.
    for (const CompactTransactionId& earlier : compact_) texts_.push_back(text_of(earlier));
    compact_ = {};
    as_texts_ = true;
  }
  texts_.emplace_back(id);
}

std::optional<TransactionIdList> TransactionIdList::Builder::finish() && {
  TransactionIdList list;
  const std::size_t count = as_texts_ ? texts_.size() : compact_.size();
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The order is computed before anything is moved out, as it refers to ids by position in the
  // builder's vectors. Moving those vectors into the list keeps the positions valid.
  auto order = as_texts_ ? distinct_texts_order(texts_) : distinct_compact_order(compact_);
  if (!order) return std::nullopt;
  list.compact_ = std::move(compact_);
  list.texts_ = std::move(texts_);
  list.order_ = std::move(*order);
  return list;
}

std::optional<TransactionIdList> TransactionIdList::of(std::span<const std::string> ids) {
  Builder builder;
  builder.reserve(ids.size());
  for (const std::string& id : ids) builder.add(id);
  return std::move(builder).finish();
}

TransactionIdList::Text TransactionIdList::operator[](std::size_t at) const noexcept {
  Text text;
  if (is_compact()) {
    text.digits_ = digits_of(compact_[at]);
  } else {
    // Only a pointer into the list is kept here, so the result must not outlive the list; the
    // compact branch copies its digits instead.
    text.text_ = &texts_[at];
  }
  return text;
}

std::vector<std::string> TransactionIdList::strings() const {
  if (!is_compact()) return texts_;
  std::vector<std::string> out;
  out.reserve(compact_.size());
  for (const CompactTransactionId& id : compact_) out.push_back(text_of(id));
  return out;
}

// --- SortedTransactionIds

SortedTransactionIds SortedTransactionIds::of(const TransactionIdList& list) {
  SortedTransactionIds out;
  if (list.is_compact()) {
    out.compact_.reserve(list.size());
    for (const std::uint32_t at : list.order()) out.compact_.push_back(list.compact(at));
    return out;
  }
  // Each class keeps the byte order the list's order walks in.
  for (const std::uint32_t at : list.order()) {
    const std::string& text = list.text(at);
    // A list kept as text may still hold ids that have a compact form. Moving them to the compact
    // side lets contains search a single vector and lets has_repeat compare within each vector
    // alone.
    if (const auto compact = compact_transaction_id(text)) {
      out.compact_.push_back(*compact);
    } else {
      out.texts_.emplace_back(text);
    }
  }
  return out;
}

SortedTransactionIds SortedTransactionIds::merged(const SortedTransactionIds& a,
                                                  const SortedTransactionIds& b) {
  SortedTransactionIds out;
  out.compact_.reserve(a.compact_.size() + b.compact_.size());
  std::ranges::merge(a.compact_, b.compact_, std::back_inserter(out.compact_));
  out.texts_.reserve(a.texts_.size() + b.texts_.size());
  std::ranges::merge(a.texts_, b.texts_, std::back_inserter(out.texts_));
  return out;
}

void SortedTransactionIds::add(const TransactionIdList& list) {
  const SortedTransactionIds added = of(list);
  // The boundary is kept as a count because the insert may reallocate and invalidate iterators.
  // Both sides of it are already ascending, as inplace_merge requires.
  const auto compact_run = static_cast<std::ptrdiff_t>(compact_.size());
  compact_.insert(compact_.end(), added.compact_.begin(), added.compact_.end());
  std::inplace_merge(compact_.begin(), compact_.begin() + compact_run, compact_.end());
  const auto text_run = static_cast<std::ptrdiff_t>(texts_.size());
  texts_.insert(texts_.end(), added.texts_.begin(), added.texts_.end());
  std::inplace_merge(texts_.begin(), texts_.begin() + text_run, texts_.end());
}

bool SortedTransactionIds::contains(std::string_view id) const {
  if (const auto compact = compact_transaction_id(id)) {
    return std::ranges::binary_search(compact_, *compact);
  }
  return std::ranges::binary_search(texts_, id);
}

bool SortedTransactionIds::has_repeat() const {
  // Equal ids are neighbours in a sorted vector, and no id can be in both vectors, so two separate
  // scans suffice.
  return std::ranges::adjacent_find(compact_) != compact_.end() ||
         std::ranges::adjacent_find(texts_) != texts_.end();
}

std::optional<std::string> SortedTransactionIds::smallest_shared(
    const TransactionIdList& list) const {
  // The list's ids are met in byte order, so each class's cursor only
  // moves up.
  auto compact_from = compact_.begin();
  auto text_from = texts_.begin();
  for (const std::uint32_t at : list.order()) {
    std::optional<CompactTransactionId> compact;
    if (list.is_compact()) {
      compact = list.compact(at);
    } else {
      compact = compact_transaction_id(list.text(at));
    }
    if (compact) {
      compact_from = gallop(compact_from, compact_.end(), *compact);
      // The list is walked upward across both forms, so the first match is the smallest one. On a
      // miss the cursor stays at the first element not below this id, which a later id may still
      // match.
      if (compact_from != compact_.end() && *compact_from == *compact) return text_of(*compact);
    } else {
      const std::string& text = list.text(at);
      text_from = gallop(text_from, texts_.end(), std::string_view(text));
      if (text_from != texts_.end() && *text_from == text) return text;
    }
  }
  return std::nullopt;
}

std::vector<std::string> SortedTransactionIds::texts() const {
  std::vector<std::string> out;
  out.reserve(size());
  auto text = texts_.begin();
  for (const CompactTransactionId& id : compact_) {
    std::string compact = text_of(id);
    // Texts below the next compact id go out first. A strict comparison is enough, since a text
    // without the compact form never equals one rebuilt from bytes.
    for (; text != texts_.end() && *text < compact; ++text) out.emplace_back(*text);
    out.push_back(std::move(compact));
  }
  for (; text != texts_.end(); ++text) out.emplace_back(*text);
  return out;
}

// --- SeenTransactionIds

std::size_t SeenTransactionIds::Hash::operator()(const CompactTransactionId& id) const noexcept {
  // Both halves take part, so ids sharing their first eight bytes can still hash apart.
  return static_cast<std::size_t>(half(id, 0) ^ (half(id, 8) * 0x9e3779b97f4a7c15ULL));
}

bool SeenTransactionIds::add(const TransactionIdList& list) {
  for (std::size_t at = 0; at < list.size(); ++at) {
    if (list.is_compact()) {
      if (!compact_.insert(list.compact(at)).second) return false;
    } else if (const auto compact = compact_transaction_id(list.text(at))) {
      // Goes to the same set as ids from compact lists, so a repeat is found even when the two
      // lists keep the id in different forms.
      if (!compact_.insert(*compact).second) return false;
    } else if (!texts_.insert(list.text(at)).second) {
      return false;
    }
  }
  return true;
}

}  // namespace tessoradb::runtime
