// A new directory under a scratch base and the open-options record of a
// session over it. The record points into this object's own strings, so it
// stays where it was made: neither copied nor moved.
#pragma once

#include <filesystem>
#include <string>

#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::test {

struct SessionRoot {
  SessionRoot(const std::filesystem::path& base, const std::string& name, std::string client_id)
      : root((base / name).string()), client(std::move(client_id)) {
    std::filesystem::create_directories(root);
    tessoradb_runtime_open_options_init_v1(&record);
    record.root_data = root.data();
    record.root_length = root.size();
    record.client_id_data = client.data();
    record.client_id_length = client.size();
  }
  SessionRoot(const SessionRoot&) = delete;
  SessionRoot& operator=(const SessionRoot&) = delete;

  std::string root;
  std::string client;
  TessoraDbRuntimeOpenOptionsV1 record;
};

}  // namespace tessoradb::test
