// Per-node row lists of a row subset routed through a tree's binned codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// The rows reaching each node, in the order of the subset, as one bucketed array.
struct NodeRowLists {
  std::vector<std::size_t> begin;  // n_nodes + 1 offsets into rows
  std::vector<std::uint32_t> rows;

  std::span<const std::uint32_t> of(std::size_t node) const {
    return {rows.data() + begin[node], begin[node + 1] - begin[node]};
  }
};

// Routes every row of the subset with the binned leaf walk. Rows must lie within the
// matrix.
NodeRowLists node_row_lists(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const std::uint32_t> rows);

}  // namespace tarvolt
