// Refinement passes over a trained single-output ensemble: each tree in turn is taken
// out of the margins, its leaves (values, and with leaf terms their slopes) are
// refitted against the residual the other trees leave, one step scales the refitted
// tree, and it goes back in.
#pragma once

#include <cstdint>

namespace tarvolt {

struct EnsembleRows;
struct TarvoltModel;

// `passes` passes over all trees, in tree order. Margins start as prediction builds
// them (starting scores, tree weights, full leaf outputs). A leaf is refitted on the
// rows outside its tree's growth sample (tree_in_sample); with two or more passes over
// more than 100 rows each pass also keeps a fresh random ~80% of the rows (generator
// seeded with seed + 999). Derivatives: logistic for "binary", the task's own for
// "poisson" and "rank", squared error on the margin otherwise. Leaves with a lookup
// table, and leaves without a selected row, keep their output; a refitted tree whose
// bounded step leaves the loss of its selected rows no lower than the tree as it was
// is not written. With leaf terms, or where a refitted value moves its rows past the
// step rule's gate, the refitted tree is written first and judged as stored, each
// refitted leaf having passed the refine route of the step rule (a leaf with terms the
// rule would shrink keeps its plain Newton value times the step, judged in turn).
// Writes leaf values and
// the ramp and quadratic slopes (laying the term columns out first); the tree shapes,
// internal values, pair terms, lookup tables and weights stay.
void refine_trees(TarvoltModel& model, const EnsembleRows& rows, std::uint64_t passes);

}  // namespace tarvolt
