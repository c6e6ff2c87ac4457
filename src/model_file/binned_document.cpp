// The bin definitions document: BinnedData's 22 keys (the row-major caches are never
// written) and VerticalPrior's 3.
#include "model_file/value_codec.hpp"

namespace tarvolt {
namespace {

constexpr U64Name NONE = U64Name::none;
constexpr U64Name USIZE = U64Name::usize;

const RecordCodec<BinnedData>& binned_data_codec() {
  using B = BinnedData;
  static const RecordCodec<B> codec{
      "struct BinnedData",
      {
          TV_RECORD_FIELD(B, bin_indices, NONE),
          TV_RECORD_FIELD(B, bin_edges, NONE),
          TV_RECORD_FIELD(B, n_features, USIZE),
          TV_RECORD_FIELD(B, n_rows, USIZE),
          TV_RECORD_FIELD(B, is_categorical, NONE),
          TV_RECORD_FIELD(B, feature_has_missing, NONE),
          TV_RECORD_FIELD(B, feature_non_missing_count, NONE),
          TV_RECORD_FIELD(B, non_missing_offsets, USIZE),
          TV_RECORD_FIELD(B, non_missing_row_indices, NONE),
          TV_RECORD_FIELD(B, non_missing_bin_values, NONE),
          TV_RECORD_FIELD(B, cll_hash_bins, NONE),
          TV_RECORD_FIELD(B, cll_is_categorical, NONE),
          TV_RECORD_FIELD(B, cll_n_bins, USIZE),
          TV_RECORD_FIELD(B, n_raw_features, USIZE),
          TV_RECORD_FIELD(B, virtual_first_id, USIZE),
          TV_RECORD_FIELD(B, virtual_defs, NONE),
          TV_RECORD_FIELD(B, split_pessimism, NONE),
          TV_RECORD_FIELD(B, cat_prototype_bins, USIZE),
          TV_RECORD_FIELD(B, cat_audit_strength, NONE),
          TV_RECORD_FIELD(B, split_contrast_penalty, NONE),
          TV_RECORD_FIELD_ZERO(B, signal_gate, NONE),
          // Which categorical features coded training rows as "other categories". It
          // is derived from the training codes, which a file does not hold, yet it
          // decides how prediction codes a category unseen at training (through the
          // other-categories bin, or as missing). Older files lack the key: all-false,
          // so unseen categories then code as missing.
          TV_RECORD_FIELD_ZERO(B, other_category_rows, NONE),
      }};
  return codec;
}

const RecordCodec<VerticalPrior>& vertical_prior_codec() {
  using P = VerticalPrior;
  static const RecordCodec<P> codec{"struct VerticalPrior",
                                    {
                                        TV_RECORD_FIELD(P, mean, NONE),
                                        TV_RECORD_FIELD(P, edges, NONE),
                                        TV_RECORD_FIELD(P, effects, NONE),
                                    }};
  return codec;
}

// Keys that hold training rows (or per-row bookkeeping): a saved file leaves them
// empty, and `n_rows` 0.
constexpr std::string_view PER_ROW_KEYS[] = {
    "bin_indices",         "feature_has_missing",    "feature_non_missing_count",
    "non_missing_offsets", "non_missing_row_indices", "non_missing_bin_values",
    "cll_hash_bins",
};

bool is_per_row_key(std::string_view key) {
  for (std::string_view k : PER_ROW_KEYS)
    if (k == key) return true;
  return false;
}

}  // namespace

void write_binned_without_rows(Writer& w, const BinnedData& v) {
  const RecordCodec<BinnedData>& c = binned_data_codec();
  write_record_with(w, v, c, [&](std::size_t i, Writer& out) {
    if (is_per_row_key(c.fields[i].key)) out.raw("[]");
    else if (c.fields[i].key == "n_rows") out.u64(0);
    else return false;
    return true;
  });
}

void read_value(Reader& r, BinnedData& v, U64Name) {
  read_record(r, v, binned_data_codec());
  // A read record holds exactly the document; the caches start empty.
  v.release_row_major_cache();
}
void write_value(Writer& w, const BinnedData& v) { write_record(w, v, binned_data_codec()); }
void read_value(Reader& r, VerticalPrior& v, U64Name) { read_record(r, v, vertical_prior_codec()); }
void write_value(Writer& w, const VerticalPrior& v) { write_record(w, v, vertical_prior_codec()); }

}  // namespace tarvolt
