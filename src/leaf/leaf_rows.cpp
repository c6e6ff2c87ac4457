// Per-node row lists of a routed row subset.
#include "leaf/leaf_rows.hpp"

#include "leaf/leaf_refit.hpp"
#include "platform/errors.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {

// Routes the rows once, then groups them by node with a counting sort, so each node's rows stay in
// subset order and a node without rows gets an empty range.
NodeRowLists node_row_lists(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const std::uint32_t> rows) {
  std::vector<std::uint32_t> ids;
  route_rows_to_leaves(tree, binned, rows, ids);
  const std::size_t n_nodes = tree.n_nodes();
  NodeRowLists lists;
  lists.begin.assign(n_nodes + 1, 0);
  for (const std::uint32_t id : ids) {
    TV_CHECK(id < n_nodes, "routing reached a node beyond the tree");
    ++lists.begin[id + 1];
  }
  for (std::size_t i = 0; i < n_nodes; ++i) lists.begin[i + 1] += lists.begin[i];
  // Write cursors, copied so that begin stays intact: ids {2, 0, 2} in a three-node tree give
  // begin {0, 1, 1, 3}, and the rows land at 1, 0, 2.
  std::vector<std::size_t> fill(lists.begin.begin(), lists.begin.end() - 1);
  lists.rows.resize(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) lists.rows[fill[ids[k]]++] = rows[k];
  return lists;
}

}  // namespace tarvolt
