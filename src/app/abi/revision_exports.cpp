// Revision text for the host: the 32 bytes the other exports take and give,
// to and from the 64 characters people read and paste.
#include <algorithm>
#include <cstring>

#include "app/abi/export_frame.hpp"
#include "app/abi/revision_text.hpp"
#include "interface/lib/buffers.hpp"
#include "tessoradb/tessoradb.h"

using tessoradb::app::Result;

// The output is written only once the whole text has been read: a failure
// at any character leaves it zero.
extern "C" int32_t tessoradb_revision_parse_v1(TessoraDbSliceV1 text, uint8_t* revision,
                                               TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    if (revision == nullptr) return std::unexpected(revision_output_null());
    std::fill_n(revision, RevisionBytes{}.size(), std::uint8_t{0});
    if (text.data == nullptr && text.length != 0) {
      return std::unexpected(null_slice_data("revision"));
    }
    const std::string_view characters =
        text.length == 0 ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text.data), text.length);
    auto parsed = parse_revision_text(characters);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::memcpy(revision, parsed->data(), parsed->size());
    return {};
  });
}

extern "C" int32_t tessoradb_revision_format_v1(const uint8_t* revision, TessoraDbBufferV1* text,
                                                TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    if (revision == nullptr || text == nullptr) {
      return std::unexpected(revision_format_arguments_null());
    }
    *text = TessoraDbBufferV1{0, nullptr, 0};
    RevisionBytes bytes{};
    std::memcpy(bytes.data(), revision, bytes.size());
    auto buffer = tessoradb::interface::allocate_text_buffer(format_revision_text(bytes));
    if (!buffer) return std::unexpected(from_runtime(buffer.error()));
    *text = TessoraDbBufferV1{buffer->token, buffer->data, buffer->length};
    return {};
  });
}
