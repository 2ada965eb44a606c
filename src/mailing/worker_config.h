// The two switches of v_qvn_configs the mailing reads once per run: the block-date mode and
// whether every letter gets a newly issued password. Read through a pooled session.
#pragma once

#include <cstdint>
#include <optional>

namespace qvn {

struct Configuration {
  int32_t blockDescribeMode = -1;  // TYPE_BLOCK_DESCRIBE; -1: no block-date line
  bool advPassSecur = false;       // ADV_PASS_SECUR = "1"
};

// The two switches (a row that cannot be read gives its default), or nothing when no session can
// be had.
std::optional<Configuration> ReadConfiguration();

}  // namespace qvn
