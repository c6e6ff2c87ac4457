// The model record's document, generated from the one field table, and the snapshot
// around it.
#include "model_file/model_document.hpp"

#include <type_traits>

#include "model_file/value_codec.hpp"

namespace tarvolt {
namespace {

// The reader's rule for an absent key of the field table. `binned` is the one key
// with a default in the object form that the array form requires.
template <class T>
constexpr Absent absent_rule(FileAbsent a) {
  if (a == FileAbsent::required) return Absent::required;
  if (a == FileAbsent::true_value) return Absent::true_value;
  return std::is_same_v<T, std::optional<BinnedData>> ? Absent::zero_in_object_form : Absent::zero;
}

template <class T>
void set_absent_value(T& v, FileAbsent a) {
  if constexpr (std::is_same_v<T, bool>) v = a == FileAbsent::true_value;
  else v = T{};
}

const RecordCodec<TarvoltModel>& model_codec() {
  static const RecordCodec<TarvoltModel> codec{
      "struct TarvoltModel",
      {
#define TV_MODEL_FIELD_CODEC(name, type, cls, pos, def, sig, nrm, absent, u64n)                    \
  FieldCodec<TarvoltModel>{                                                                       \
      #name, [](Reader& r, TarvoltModel& m) { read_value(r, m.name, U64Name::u64n); },             \
      [](Writer& w, const TarvoltModel& m) { write_value(w, m.name); },                            \
      [](TarvoltModel& m) { set_absent_value(m.name, FileAbsent::absent); },                       \
      absent_rule<type>(FileAbsent::absent)},
          TV_MODEL_FIELDS(TV_MODEL_FIELD_CODEC)
#undef TV_MODEL_FIELD_CODEC
      }};
  return codec;
}

const RecordCodec<ModelSnapshot>& snapshot_codec() {
  static const RecordCodec<ModelSnapshot> codec{
      "struct ModelSnapshot",
      {
          TV_RECORD_FIELD(ModelSnapshot, format_version, U64Name::none),
          FieldCodec<ModelSnapshot>{
              "model",
              [](Reader& r, ModelSnapshot& s) { read_record(r, s.model, model_codec()); },
              [](Writer& w, const ModelSnapshot& s) { write_record(w, s.model, model_codec()); },
              nullptr, Absent::required},
      }};
  return codec;
}

// A first capacity a little above the usual document size: growing a buffer of tens
// of megabytes by doubling would copy it several times over.
std::size_t estimated_document_size(const TarvoltModel& m) {
  std::size_t bytes = std::size_t{1} << 16;
  for (const DecisionTree& t : m.trees) {
    const LeafTerms& terms = t.terms();
    bytes += 200 * t.n_nodes() + 24 * (terms.ramp_slopes.size() + terms.leaf_pair_slopes.size() +
                                       terms.quad_slopes.size());
    for (const auto& mask : t.cat_left_masks) bytes += 21 * mask.size();
    for (const auto& table : t.cat_lookups)
      if (table) bytes += 24 * table->bin_values.size();
  }
  if (m.binned)
    for (const std::vector<double>& edges : m.binned->bin_edges) bytes += 8 + 24 * edges.size();
  return bytes;
}

constexpr std::size_t TREE_IN_SAMPLE = static_cast<std::size_t>(FieldId::tree_in_sample);
constexpr std::size_t BINNED = static_cast<std::size_t>(FieldId::binned);

}  // namespace

void write_model_json(const TarvoltModel& model, std::string& out) {
  Writer w(out);
  write_record(w, model, model_codec());
}

std::string saved_model_document(const TarvoltModel& model) {
  std::string out;
  out.reserve(estimated_document_size(model));
  Writer w(out);
  w.raw("{\"format_version\":");
  w.u64(MODEL_FORMAT_VERSION);
  w.raw(",\"model\":");
  // The rows are left out while writing, so nothing of the model is copied.
  write_record_with(w, model, model_codec(), [&](std::size_t i, Writer& o) {
    if (i == TREE_IN_SAMPLE) {
      o.raw("[]");
      return true;
    }
    if (i == BINNED) {
      if (model.binned) write_binned_without_rows(o, *model.binned);
      else o.null();
      return true;
    }
    return false;
  });
  w.raw('}');
  w.flush();
  return out;
}

ModelSnapshot parse_model_document(std::string_view text) {
  Reader r(text);
  ModelSnapshot s;
  read_record(r, s, snapshot_codec());
  r.expect_end();
  return s;
}

}  // namespace tarvolt
