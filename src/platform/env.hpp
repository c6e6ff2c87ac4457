// Experimental switches read from environment variables.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvolt {

// TARVOLT_SPARSE_BLOCKS, read on first call and fixed for the life of the
// process (later changes of the variable have no effect). Thread-safe.
bool read_sparse_blocks_flag();

// The rule behind read_sparse_blocks_flag, for a raw value (nullptr = unset):
// unset or not valid UTF-8 -> false; exactly "0" -> false; a value whose
// Unicode lower-case is exactly "false" -> false; anything else, "" included,
// -> true.
bool parse_sparse_blocks_value(const char* value_or_null);

// An unsigned decimal count: optional leading '+', then one or more digits and
// nothing else. nullptr, any other text or a value above UINT64_MAX -> nullopt.
std::optional<uint64_t> parse_env_count(const char* value);

// parse_env_count applied to the environment variable `name`.
std::optional<uint64_t> read_env_count(const char* name);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const char* s);

}  // namespace tarvolt
