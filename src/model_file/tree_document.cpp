// The tree document: DecisionTree's 28 keys and CatLookup's 9, in declaration order.
#include "model_file/value_codec.hpp"

namespace tarvolt {
namespace {

// Converts trees and their category lookup tables to and from JSON objects, using two field tables
// that read_record and write_record walk for both directions. The leaf terms live in a separate
// record in memory but appear in the document as plain keys among the tree's own. Reading a tree
// therefore ends with compact(), which drops that record again when it holds only defaults.
constexpr U64Name NONE = U64Name::none;
// The name only affects error messages: an unsigned 64-bit value is called "usize" under this one
// and "u64" under the other two.
constexpr U64Name USIZE = U64Name::usize;
constexpr U64Name U64 = U64Name::u64;

// The table is a function-local static, built on the first call, safely even from several threads,
// and shared by later calls.
const RecordCodec<CatLookup>& cat_lookup_codec() {
  using L = CatLookup;
  static const RecordCodec<L> codec{
      "struct CatLookup",
      {
          TV_RECORD_FIELD(L, feature, NONE),
          TV_RECORD_FIELD(L, feature2, NONE),
          TV_RECORD_FIELD(L, feature3, NONE),
          TV_RECORD_FIELD(L, bin_values, NONE),
          TV_RECORD_FIELD(L, default_value, NONE),
          TV_RECORD_FIELD(L, is_numeric, NONE),
          TV_RECORD_FIELD(L, n_coarse_bins, USIZE),
          TV_RECORD_FIELD(L, pair_stride, USIZE),
          TV_RECORD_FIELD(L, triple_stride, USIZE),
      }};
  return codec;
}

// A key of the tree's leaf-term record: read into the record (made on the first read
// and dropped again by compact() when it holds only defaults), written from terms().
#define TV_TREE_TERM_FIELD(member, u64name)                                                     \
  FieldCodec<DecisionTree> {                                                                    \
    #member,                                                                                    \
        [](Reader& r_, DecisionTree& x_) { read_value(r_, x_.edit_terms().member, u64name); },  \
        [](Writer& w_, const DecisionTree& x_) { write_value(w_, x_.terms().member); }, nullptr, \
        Absent::required                                                                        \
  }

// Reading checks no column length against another, so a new per-node column also needs its line in
// the validation's check_columns(). The leaf-term entries have no default and are required, even
// for a tree without terms.
const RecordCodec<DecisionTree>& decision_tree_codec() {
  using T = DecisionTree;
  static const RecordCodec<T> codec{
      "struct DecisionTree",
      {
          TV_RECORD_FIELD(T, split_features, NONE),
          TV_RECORD_FIELD(T, split_bins, NONE),
          TV_RECORD_FIELD(T, values, NONE),
          TV_RECORD_FIELD(T, left_children, NONE),
          TV_RECORD_FIELD(T, right_children, NONE),
          TV_RECORD_FIELD(T, missing_goes_left, NONE),
          TV_RECORD_FIELD(T, is_oblique_split, NONE),
          TV_RECORD_FIELD(T, is_cat_split, NONE),
          TV_RECORD_FIELD(T, cat_left_masks, U64),
          TV_RECORD_FIELD(T, oblique_features, NONE),
          TV_RECORD_FIELD(T, oblique_weights, NONE),
          TV_RECORD_FIELD(T, oblique_thresholds, NONE),
          TV_RECORD_FIELD(T, cat_lookups, NONE),
          TV_TREE_TERM_FIELD(ramp_slopes, NONE),
          TV_TREE_TERM_FIELD(ramp_features, NONE),
          TV_TREE_TERM_FIELD(ramp_k, USIZE),
          TV_TREE_TERM_FIELD(leaf_pair_slopes, NONE),
          TV_TREE_TERM_FIELD(leaf_pair_features, NONE),
          TV_TREE_TERM_FIELD(quad_slopes, NONE),
          TV_TREE_TERM_FIELD(quad_pairs, USIZE),
          TV_TREE_TERM_FIELD(quad_n_interactions, USIZE),
          TV_RECORD_FIELD(T, node_h_sum, NONE),
          TV_RECORD_FIELD(T, node_count, NONE),
          TV_RECORD_FIELD(T, cat_pair_feat2, NONE),
          TV_RECORD_FIELD(T, cat_pair_bucket_map_a, NONE),
          TV_RECORD_FIELD(T, cat_pair_bucket_map_b, NONE),
          TV_RECORD_FIELD(T, cat_pair_cell_mask, U64),
          TV_RECORD_FIELD(T, cat_pair_k_buckets, NONE),
      }};
  return codec;
}

#undef TV_TREE_TERM_FIELD

}  // namespace

// The U64Name argument is ignored here and for trees, since the fields carry their own.
void read_value(Reader& r, CatLookup& v, U64Name) { read_record(r, v, cat_lookup_codec()); }
void write_value(Writer& w, const CatLookup& v) { write_record(w, v, cat_lookup_codec()); }
void read_value(Reader& r, DecisionTree& v, U64Name) {
  read_record(r, v, decision_tree_codec());
  // Reading a leaf-term key calls edit_terms(), which makes the record even for an empty list.
  // This has to follow the whole read, when it is known whether a term was set.
  v.compact();
}
// Leaf terms are written through terms(), so a tree whose record was dropped still gets the keys
// that the reader requires.
void write_value(Writer& w, const DecisionTree& v) { write_record(w, v, decision_tree_codec()); }

}  // namespace tarvolt
