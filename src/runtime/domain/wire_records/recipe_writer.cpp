// The streaming recipe writer: the bytes of `recipe_value`'s tree, written
// straight into a `JsonStream` (the tree and the readers are in recipes.cpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/domain/utf8.hpp"
#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire_records/outcome_wire.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::runtime::wire_records {

namespace {

// A transaction of one statement shape, each with its change summary,
// writes a few distinct entries over and over: where the latest distinct
// entries, their outcomes and texts were written is kept, and their bytes
// are copied from there instead of written again. Equal values have equal
// bytes, so what comes out is what writing each entry would give.
struct WrittenRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Values are kept by address (they must outlive this) or, when `kCopied`,
// as copies (a small value made for the lookup alone).
template <class Value, bool kCopied = false>
class WrittenRanges {
 public:
  // Where a value equal to `value` was written, if kept.
  const WrittenRange* find(const Value& value) {
    for (Slot& slot : slots_) {
      if (slot.value && *slot.value == value) {
        slot.used = ++uses_;
        return &slot.range;
      }
    }
    return nullptr;
  }
  // Keeps where `value` was written, in place of the one found or kept
  // longest ago: the entries a transaction repeats (each statement's change
  // summaries, say) stay, while entries written once go first.
  void keep(const Value& value, std::size_t offset, std::size_t end) {
    Slot* oldest = &slots_.front();
    for (Slot& slot : slots_) {
      if (slot.used < oldest->used) oldest = &slot;
    }
    if constexpr (kCopied) {
      oldest->value = value;
    } else {
      oldest->value = &value;
    }
    oldest->range = WrittenRange{offset, end - offset};
    oldest->used = ++uses_;
  }

 private:
  struct Slot {
    std::conditional_t<kCopied, std::optional<Value>, const Value*> value{};
    WrittenRange range;
    // When the slot was last found or kept; 0: never.
    std::uint64_t used = 0;
  };
  std::array<Slot, 4> slots_;
  std::uint64_t uses_ = 0;
};

// The record's end while a long run of entries is written: room is made a
// chunk at a time and filled in place, rather than the vector growing (and
// zeroing) once per piece of every entry. Offsets stay valid as the vector
// grows; pointers are taken again after each `room`.
class EntryBuffer {
 public:
  explicit EntryBuffer(std::vector<std::uint8_t>& out) noexcept : out_(out), end_(out.size()) {}
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;

  std::size_t size() const noexcept { return end_; }
  // At least `length` bytes of room past the end, to be filled and then
  // passed with `advance`.
  std::uint8_t* room(std::size_t length) {
    if (out_.size() - end_ < length) out_.resize(end_ + std::max(length, kChunk));
    return out_.data() + end_;
  }
  void advance(std::size_t length) noexcept { end_ += length; }
  // The written bytes, exactly, for a writer that appends; `appended` takes
  // the end back.
  std::vector<std::uint8_t>& appending() {
    out_.resize(end_);
    return out_;
  }
  void appended() noexcept { end_ = out_.size(); }
  // Drops the room left over.
  void finish() { out_.resize(end_); }

  // Appends `range`, written earlier, again, after `separator` unless it is
  // zero.
  void append_written(WrittenRange range, std::uint8_t separator) {
    const std::size_t framing = separator != 0 ? 1 : 0;
    std::uint8_t* const at = room(framing + range.length);
    if (framing != 0) *at = separator;
    std::memcpy(at + framing, out_.data() + range.offset, range.length);
    advance(framing + range.length);
  }

 private:
  // Small enough to stay in the first-level cache between its zeroing and
  // its filling; large enough that growing is rare beside the entries.
  static constexpr std::size_t kChunk = 16 << 10;

  std::vector<std::uint8_t>& out_;
  std::size_t end_;
};

void append_ascii(EntryBuffer& out, std::string_view text) {
  std::memcpy(out.room(text.size()), text.data(), text.size());
  out.advance(text.size());
}

// An entry's framing around its values.
constexpr std::string_view kOutcomeOpening = "{\"outcome\":";
constexpr std::string_view kParamsAfterOutcome = ",\"params\":\"";
constexpr std::string_view kParamsOpening = "{\"params\":\"";
constexpr std::string_view kSqlAfterParams = "\",\"sql\":";

// Appends, after `separator` unless it is zero, an entry whose outcome (when
// it has one) and text were written before: every piece's length is known,
// so the pieces are copied into place. The parameters' text is left out
// when `stream` leaves it out.
void append_entry_of_kept(EntryBuffer& out, JsonStream& stream, std::uint8_t separator,
                          const WrittenRange* outcome, const StatementParams& params,
                          WrittenRange text) {
  // Run by run (the runs' texts joined are the whole text), each large
  // run's left out when the stream leaves such texts out.
  std::size_t encoded = 0;
  params.for_each_run([&](std::span<const std::uint8_t> run) {
    if (!stream.leaves_out(run)) encoded += wire::standard_base64_length(run.size());
  });
  const std::size_t framing =
      (separator != 0 ? 1 : 0) +
      (outcome != nullptr ? kOutcomeOpening.size() + outcome->length + kParamsAfterOutcome.size()
                          : kParamsOpening.size());
  const std::size_t length = framing + encoded + kSqlAfterParams.size() + text.length + 1;
  std::uint8_t* next = out.room(length);
  const std::uint8_t* const base = next - out.size();
  const auto put = [&next](std::string_view piece) {
    std::memcpy(next, piece.data(), piece.size());
    next += piece.size();
  };
  const auto put_written = [&next, base](WrittenRange range) {
    std::memcpy(next, base + range.offset, range.length);
    next += range.length;
  };
  if (separator != 0) *next++ = separator;
  if (outcome != nullptr) {
    put(kOutcomeOpening);
    put_written(*outcome);
    put(kParamsAfterOutcome);
  } else {
    put(kParamsOpening);
  }
  params.for_each_run([&](std::span<const std::uint8_t> run) {
    if (stream.leaves_out(run)) {
      stream.leave_out(static_cast<std::size_t>(next - base), run);
    } else {
      wire::write_standard_base64(run, next);
      next += wire::standard_base64_length(run.size());
    }
  });
  put(kSqlAfterParams);
  put_written(text);
  *next = '}';
  out.advance(length);
}

struct StatementEntry {
  const Statement* statement;
  const StatementOutcome* outcome;
  bool operator==(const StatementEntry& other) const {
    return *statement == *other.statement &&
           (outcome == nullptr ? other.outcome == nullptr
                               : other.outcome != nullptr && *outcome == *other.outcome);
  }
};

// Writes an entry of which at most one part was written before, keeping
// where its new outcome and text went; false, with the entry incomplete,
// when `kCheck` finds its SQL is not UTF-8.
template <bool kCheck>
bool write_entry(EntryBuffer& bytes, JsonStream& stream, std::uint8_t separator,
                 const StatementEntry& entry,
                 const WrittenRange* kept_outcome, const WrittenRange* kept_text,
                 WrittenRanges<StatementOutcome>& written_outcomes,
                 WrittenRanges<StatementText>& written_texts) {
  if (separator != 0) append_ascii(bytes, ",");
  if (entry.outcome != nullptr) {
    append_ascii(bytes, kOutcomeOpening);
    if (kept_outcome != nullptr) {
      bytes.append_written(*kept_outcome, 0);
    } else {
      const std::size_t outcome_start = bytes.size();
      JsonStream outcome_stream(bytes.appending());
      outcome_wire::write_outcome(*entry.outcome, outcome_stream);
      bytes.appended();
      written_outcomes.keep(*entry.outcome, outcome_start, bytes.size());
    }
    append_ascii(bytes, kParamsAfterOutcome);
  } else {
    append_ascii(bytes, kParamsOpening);
  }
  entry.statement->params.for_each_run([&](std::span<const std::uint8_t> run) {
    if (stream.leaves_out(run)) {
      stream.leave_out(bytes.size(), run);
    } else {
      wire::append_standard_base64(run, bytes.appending());
      bytes.appended();
    }
  });
  append_ascii(bytes, kSqlAfterParams);
  if (kept_text != nullptr) {
    bytes.append_written(*kept_text, 0);
  } else {
    const std::size_t text_start = bytes.size();
    if constexpr (kCheck) {
      if (!write_json_string_if_utf8(entry.statement->sql, bytes.appending())) return false;
    } else {
      write_json_string(entry.statement->sql, bytes.appending());
    }
    bytes.appended();
    written_texts.keep(entry.statement->sql, text_start, bytes.size());
  }
  append_ascii(bytes, "}");
  return true;
}

// The texts `check_recipe_text` checks (the transaction id, the context and
// each statement's SQL) are checked as they are written when `kCheck`; the
// result is false at the first that is not UTF-8.
template <bool kCheck>
bool write_recipe_to(const Recipe& recipe, JsonStream& out) {
  const auto text = [&out](std::string_view value) {
    if constexpr (kCheck) {
      return out.utf8_string(value);
    } else {
      out.string(value);
      return true;
    }
  };
  const auto& outcomes = recipe.outcomes();
  out.begin_object();
  if (recipe.is_checked()) {
    out.name("context");
    if (recipe.context()) {
      if (!text(*recipe.context())) return false;
    } else {
      out.null();
    }
    out.name("format");
    out.integer(kCheckedRecipeFormat);
    if (!recipe.settings().empty()) {
      out.name("settings");
      out.begin_array();
      for (const std::string& setting : recipe.settings()) out.string(setting);
      out.end_array();
    }
  }
  out.name("statements");
  out.begin_array();
  const RecipeValues<Statement> statements = recipe.statements();
  if (statements.size() == 1) {
    // Nothing to repeat: written in place, with no buffer of its own. A
    // revision of many one-statement commits writes one such entry each.
    out.begin_object();
    if (outcomes) {
      out.name("outcome");
      outcome_wire::write_outcome(outcomes->front(), out);
    }
    out.name("params");
    const StatementParams& params = statements.front().params;
    out.base64_runs([&params](auto&& visit) { params.for_each_run(visit); });
    out.name("sql");
    if (!text(statements.front().sql)) return false;
    out.end_object();
    out.end_array();
    out.name("transaction_id");
    if (!text(recipe.transaction_id())) return false;
    out.end_object();
    return true;
  }
  const RecipeValues<StatementOutcome> outcome_values = *outcomes;
  // An entry points into the recipe, so a copy of one is as good as its
  // address.
  WrittenRanges<StatementEntry, true> written_entries;
  WrittenRanges<StatementOutcome> written_outcomes;
  // Statements of one text with other parameters differ only there.
  WrittenRanges<StatementText> written_texts;
  // Every change summary of one kind is the same entry: once written, it is
  // copied, without a look at its values.
  std::array<std::optional<WrittenRange>, 2> written_summaries;
  // The text and outcome of the last entry written from kept parts, and
  // where they were written: a long run of one statement with other
  // parameters each time goes straight to its copy, without the lookups.
  // Its entries are not kept, as no two of them are alike.
  struct RunShape {
    const Statement* statement = nullptr;
    const StatementOutcome* outcome = nullptr;
    WrittenRange outcome_range;
    WrittenRange text;
  };
  std::optional<RunShape> run;
  // The entries and their separators are written here, not through the
  // stream.
  EntryBuffer bytes(out.raw_elements());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::uint8_t separator = i != 0 ? ',' : 0;
    const std::optional<ChangeSummary> summary = statements.summary_at(i);
    if (summary) {
      if (const auto& kept = written_summaries[static_cast<std::size_t>(*summary)]) {
        bytes.append_written(*kept, separator);
        continue;
      }
    }
    const StatementEntry entry{&statements[i], outcomes ? &outcome_values[i] : nullptr};
    if (run && !summary && run->statement->sql == entry.statement->sql &&
        (entry.outcome == nullptr ? run->outcome == nullptr
                                  : run->outcome != nullptr && (run->outcome == entry.outcome ||
                                                                *run->outcome == *entry.outcome))) {
      append_entry_of_kept(bytes, out, separator,
                           entry.outcome != nullptr ? &run->outcome_range : nullptr,
                           entry.statement->params, run->text);
      continue;
    }
    // A kept entry's SQL was checked when it was written.
    if (const WrittenRange* kept = written_entries.find(entry)) {
      bytes.append_written(*kept, separator);
      continue;
    }
    // The entry's members and their order are fixed, so its framing is
    // written as the bytes a stream would give, around its values.
    const std::size_t entry_start = bytes.size() + (separator != 0 ? 1 : 0);
    const WrittenRange* kept_outcome =
        entry.outcome != nullptr ? written_outcomes.find(*entry.outcome) : nullptr;
    const WrittenRange* kept_text = written_texts.find(entry.statement->sql);
    if (kept_text != nullptr && (entry.outcome == nullptr || kept_outcome != nullptr)) {
      // The common entry of a long transaction: a statement run again with
      // other parameters.
      append_entry_of_kept(bytes, out, separator, kept_outcome, entry.statement->params,
                           *kept_text);
      if (!summary) {
        run = RunShape{entry.statement, entry.outcome,
                       kept_outcome != nullptr ? *kept_outcome : WrittenRange{}, *kept_text};
      }
    } else if (!write_entry<kCheck>(bytes, out, separator, entry, kept_outcome, kept_text,
                                    written_outcomes, written_texts)) {
      return false;
    }
    // An entry whose parameters' text was left out is not all in the
    // buffer, so it is never copied from there.
    bool left_out = false;
    entry.statement->params.for_each_run(
        [&](std::span<const std::uint8_t> piece) { left_out = left_out || out.leaves_out(piece); });
    if (left_out) continue;
    written_entries.keep(entry, entry_start, bytes.size());
    if (summary) {
      written_summaries[static_cast<std::size_t>(*summary)] =
          WrittenRange{entry_start, bytes.size() - entry_start};
    }
  }
  bytes.finish();
  out.end_array();
  out.name("transaction_id");
  if (!text(recipe.transaction_id())) return false;
  out.end_object();
  return true;
}

}  // namespace

void write_recipe(const Recipe& recipe, JsonStream& out) {
  write_recipe_to<false>(recipe, out);
}

bool write_checked_recipe(const Recipe& recipe, JsonStream& out) {
  return write_recipe_to<true>(recipe, out);
}

}  // namespace tessoradb::runtime::wire_records
