#!/usr/bin/env python3
"""Injects plausible faults into src/, one at a time, and reports which ones the
suites catch. Run by hand, never in CI: each fault costs an incremental build.

Every fault is applied to a scratch copy of the sources (unless --worktree),
the copy is rebuilt incrementally, the named suites run, and the file is put back
before the next fault. A fault counts as caught when a suite fails or times out.

    python3 scripts/inject_faults.py                       # every fault, tests of the worktree
    python3 scripts/inject_faults.py --folder grow --folder search
    python3 scripts/inject_faults.py --rev HEAD~3 --save before.json
    python3 scripts/inject_faults.py --before before.json   # table with both columns
    python3 scripts/inject_faults.py --survivors-of before.json --before before.json
    python3 scripts/inject_faults.py --added-since main   # only the entries added since main

--rev takes the sources and tests of a commit instead of the worktree (the fault
table always comes from this file), so "caught before" comes from the commit before
new tests landed; --survivors-of reruns only what an earlier run did not catch;
--added-since runs only the entries this file's table has and that of a commit lacks. The
scratch copy lives in --scratch (default under /tmp, one per worktree) and keeps its
build directory between runs; --worktree works on this worktree's build/tests instead,
putting each file back after its fault. A run holds a lock on its scratch copy (or
build directory) and refuses to start while another run holds it: two runs in one copy
would build and test each other's faults.
"""
import argparse
import ast
import fcntl
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Each fault: (folder, file under src/, exact original text, faulty text, extra
# suites). The folder's own suites always run: the GoogleTest suites defined under
# tests/cpp/<folder> and the pytest files of PYTEST[folder]. Extra suites are
# GoogleTest suite names ("Suite") or pytest files ("test_x.py").
FAULTS = [
    # platform
    ("platform", "platform/random.cpp", "a += b; d ^= a; d = std::rotl(d, 8);",
     "a += b; d ^= a; d = std::rotl(d, 9);", []),
    ("platform", "platform/random.cpp", "return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;",
     "return static_cast<double>(next_u64() >> 12) * 0x1.0p-53;", []),
    ("platform", "platform/env.cpp", 'if (std::strcmp(value_or_null, "0") == 0) return false;', "", []),
    # A nested scratch lease that ends frees the slot its outer lease still holds.
    ("platform", "platform/scratch_lease.hpp", "    if (!own_) slot_.held = false;", "    slot_.held = false;",
     ["ThreadScratch"]),
    # numeric
    ("numeric", "numeric/solve_spd.cpp", "for (std::size_t k = jj + 1; k < n; ++k) s -= l[k * n + jj] * x[k];",
     "for (std::size_t k = jj + 1; k < n; ++k) s -= l[jj * n + k] * x[k];", []),
    ("numeric", "numeric/solve_spd.cpp", "for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];",
     "for (std::size_t i = 0; i < n; ++i) p[i] = z[i];", []),
    ("numeric", "numeric/score_transforms.cpp", "const double rank = static_cast<double>(s + end - 1) / 2.0 + 1.0;",
     "const double rank = static_cast<double>(s) + 1.0;", []),
    # io
    ("io", "io/json_writer.cpp", "for (int i = 0; i < -e - 1; ++i) *p++ = '0';",
     "for (int i = 0; i < -e - 2; ++i) *p++ = '0';", []),
    ("io", "io/json_writer.cpp", "*p++ = e < 0 ? '-' : '+';", "*p++ = '+';", []),
    ("io", "io/json_reader.cpp", "cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);",
     "cp = 0x10000 + ((cp - 0xD800) << 9) + (low - 0xDC00);", []),
    ("io", "io/json_reader.cpp", "if (mag != 0 && mag <= NEG_LIMIT) {", "if (mag != 0 && mag < NEG_LIMIT) {", []),
    # binning
    ("binning", "binning/binning_rows.cpp", "const std::size_t p = pos[i] + static_cast<std::size_t>(e[pos[i]] < x);",
     "const std::size_t p = pos[i] + static_cast<std::size_t>(e[pos[i]] <= x);", []),
    ("binning", "binning/binning_rows.cpp",
     "if (categorical) return (p < m && e[p] == x) ? static_cast<std::uint16_t>(p) : unseen;",
     "if (categorical) return (p < m && e[p] == x) ? static_cast<std::uint16_t>(p) : MISSING_BIN;", []),
    ("binning", "binning/binning_quantiles.cpp", "for (std::uint64_t j = 1; j < g; ++j) {",
     "for (std::uint64_t j = 1; j + 1 < g; ++j) {", []),
    # encode
    ("encode", "encode/ordered_ctr_fit.cpp", "const double s_out = full.sum[id] - block_sum[id];",
     "const double s_out = full.sum[id];", []),
    ("encode", "encode/ordered_ctr_fit.cpp", "e.ctr_map.emplace(full.keys[k], (full.sum[k] + a * prior) / (cnt + a));",
     "e.ctr_map.emplace(full.keys[k], (full.sum[k] + prior) / (cnt + a));", []),
    ("encode", "encode/ordered_ctr_fit.cpp", "s.a = floored(m.ordered_ctr_smooth, SMOOTH_FLOOR);",
     "s.a = floored(m.ordered_ctr_prior, SMOOTH_FLOOR);", []),
    ("encode", "encode/cfe_fit.cpp", "for (std::size_t j = 0; j < k; ++j) s[j] = s_key[e * k + j] - s_fold[ef * k + j];",
     "for (std::size_t j = 0; j < k; ++j) s[j] = s_key[e * k + j];", []),
    # Fold evidence of "multiclass" measured in target units instead of logits.
    ("encode", "encode/cfe_columns.cpp",
     "return task == TaskKind::binary || task == TaskKind::multiclass ? CfeMode::logit : CfeMode::raw;",
     "return task == TaskKind::binary ? CfeMode::logit : CfeMode::raw;", []),
    # A column of exactly cfe_demote_min_card bins demoted.
    ("encode", "encode/cfe_residuals.cpp",
     "if (cfe_feature_bins(bins, f) <= m.cfe_demote_min_card && !hashed) continue;",
     "if (cfe_feature_bins(bins, f) < m.cfe_demote_min_card && !hashed) continue;", []),
    # Fold-evidence candidate tuples ranked worst first.
    ("encode", "encode/cfe_fit.cpp", "return rank_of(a.score) > rank_of(b.score);",
     "return rank_of(a.score) < rank_of(b.score);", ["CfeFit"]),
    # tree
    ("tree", "tree/flat_tree.cpp", "nd.missing_right = t.missing_goes_left[src] ? 0 : 1;",
     "nd.missing_right = t.missing_goes_left[src] ? 1 : 0;", []),
    ("tree", "tree/flat_tree.cpp", "right = !(w < m[0] && ((m[1 + w] >> (b & 63)) & 1u));",
     "right = !(w < m[0] && ((m[w] >> (b & 63)) & 1u));", []),
    ("tree", "tree/margins.cpp", "for (std::size_t r = b; r < e; ++r) margin[r] = margin[r] - rate * out[r];",
     "for (std::size_t r = b; r < e; ++r) margin[r] = margin[r] + rate * out[r];", []),
    ("tree", "tree/predict_raw.cpp", "return s < e.size() ? x <= e[s] : true;",
     "return s < e.size() ? x < e[s] : true;", []),
    # search
    ("search", "search/split_numeric.cpp",
     "if (sign > 0 ? !(vr >= vl) : (sign < 0 && !(vl >= vr))) return NaN;",
     "if (sign > 0 ? !(vl >= vr) : (sign < 0 && !(vr >= vl))) return NaN;", []),
    ("search", "search/split_numeric.cpp",
     "      const double gr = ml ? gr_run : gr_run + gm, hr = ml ? hr_run : hr_run + hm;\n      if (!(hl >= mcw && hr >= mcw)) continue;",
     "      const double gr = ml ? gr_run : gr_run + gm, hr = hr_run;\n      if (!(hl >= mcw && hr >= mcw)) continue;", []),
    ("search", "search/split_numeric.cpp", "    if (!(hl >= mcw)) continue;\n    const double gr = gp - gl, hr = hp - hl;",
     "    if (!(hl > mcw)) continue;\n    const double gr = gp - gl, hr = hp - hl;", []),
    # A category search that never takes bin 0.
    ("search", "search/split_categorical.cpp", "present += hess_slots[bin] > 0.0 ? 1 : 0;",
     "present += hess_slots[bin] > 0.0 && bin > 0 ? 1 : 0;", []),
    # The missing-right candidate of the randomised multi-output search dropped.
    ("multi_output_search", "multi_output_search/split_multi_output_random.cpp", "for (int side = 0; side < 2; ++side) {",
     "for (int side = 0; side < 1; ++side) {", []),
    # The smoothed category order's prior mean takes in the missing rows' gradient.
    ("multi_output_search", "multi_output_search/split_multi_output_categorical.cpp",
     "num += (G[j] - s.missing_grad[j]) * u_at(j);", "num += G[j] * u_at(j);", []),
    # A cut in a node with monotone bounds is not charged its children's clamp shortfall.
    ("search", "search/split_numeric.cpp", "        if (bounded) gain -= shortfall;\n", "", []),
    ("search", "search/cat_pair_common.hpp", "return s.enabled && depth <= s.max_node_depth && n_rows >= s.min_node_rows;",
     "return s.enabled && depth < s.max_node_depth && n_rows >= s.min_node_rows;", []),
    # The audit's early stop, sound only under the minimum (mode 2), taken under every mode.
    ("search", "search/split_audited.cpp", "const bool bounded = node.debias_mode == 2;",
     "const bool bounded = true;", ["AuditedSplit"]),
    # The oblique direction's second weight solved with the second feature's target sum twice.
    ("search", "search/split_oblique.cpp", "const double b = (sxx * pr.syt - pr.sxt * pr.sxy) / det;",
     "const double b = (sxx * pr.syt - pr.syt * pr.sxy) / det;", ["ObliqueSplit"]),
    # The categorical-pair order's prior mean not weighted by the prior strength.
    ("search", "search/split_cat_pair.cpp",
     "auto key = [&](std::uint32_t i) { return (sums.grad(i) + a * m) / (sums.hess(i) + a); };",
     "auto key = [&](std::uint32_t i) { return (sums.grad(i) + m) / (sums.hess(i) + a); };", ["CatPairSearch"]),
    # The multi-output pair search never tries the division that isolates the last cell.
    ("multi_output_search", "multi_output_search/split_multi_output_pair.cpp",
     "for (std::uint64_t v = 1; v <= last; ++v) {", "for (std::uint64_t v = 1; v < last; ++v) {",
     ["MultiOutputPairSearch"]),
    # grow
    # The permutation gate of the multi-output depthwise grower switched off.
    ("grow", "grow/grow_multi_output.cpp", "if (b.signal_gate > 0.0 && n >= GATE_MIN_ROWS &&",
     "if (false && b.signal_gate > 0.0 && n >= GATE_MIN_ROWS &&", []),
    # The same gate of the multi-output oblivious grower switched off.
    ("grow", "grow/grow_multi_output_oblivious.cpp", "if (b.signal_gate > 0.0 && rows.size() >= GATE_MIN_ROWS) {",
     "if (false) {", []),
    # The pair gain_margin of the multi-output oblivious grower ignored.
    ("grow", "grow/grow_multi_output_oblivious.cpp", "t > p.cat_pairs.gain_margin * base", "t > base", []),
    ("grow", "grow/grow_best_first.cpp", "at.depth < p_.max_depth && at.hess >= g.m && leaves_ < budget_;",
     "at.depth < p_.max_depth && at.hess >= g.m && leaves_ <= budget_;", []),
    ("grow", "grow/split_acceptance.cpp", "const double p = b.split_pessimism, sg = b.signal_gate;",
     "const double p = b.split_pessimism, sg = b.split_pessimism;", []),
    # The attenuation takes the variance of a child's rows, not of their mean.
    ("grow", "grow/split_acceptance.cpp", "const double d = var / k + mu * mu;",
     "const double d = var + mu * mu;", ["SplitAcceptance"]),
    # The lookahead scores a split by its weaker child.
    ("grow", "grow/grow_lookahead.cpp", "return std::max(sl, sr);", "return std::min(sl, sr);", []),
    # The lookahead also runs at the last level, where no child can split.
    ("grow", "grow/grow_depthwise.cpp", "d + 1 < p_.max_depth && pair_searchable",
     "d < p_.max_depth && pair_searchable", []),
    # model
    ("model", "model/model.cpp", "if (n.nan_to_floor) x = n.floor;", "", []),
    ("model", "model/model.cpp", "if (n.has_map && x == n.map_from) x = static_cast<U>(n.map_to);", "", []),
    # The last text of each list (task "rank", grow policy "adaptive") no longer parses.
    ("model", "model/setting_kinds.cpp", "for (std::size_t i = 0; i < N; ++i)",
     "for (std::size_t i = 0; i + 1 < N; ++i)", ["test_fit.py"]),
    # model_file
    ("model_file", "model_file/model_validation.cpp", "        if (reached_[c])\n",
     "        if (false && reached_[c])\n", []),
    ("model_file", "model_file/model_validation.cpp", "if (t_.split_bins[v] >= slots)", "if (t_.split_bins[v] > slots)", []),
    ("model_file", "model_file/model_file.cpp", "if (snapshot.format_version != MODEL_FORMAT_VERSION)",
     "if (snapshot.format_version > MODEL_FORMAT_VERSION)", []),
    # A file with more tree weights than trees loads.
    ("model_file", "model_file/model_validation.cpp",
     "if (!m.dart_tree_weights.empty() && m.dart_tree_weights.size() != m.trees.size())",
     "if (!m.dart_tree_weights.empty() && m.dart_tree_weights.size() < m.trees.size())", []),
    # objective
    ("objective", "objective/objectives.cpp", "grad[i] = mu - in.y[i];", "grad[i] = in.y[i] - mu;", []),
    ("objective", "objective/gradient_kernels.cpp", "hess[j] = d / a;", "hess[j] = 1.0;", []),
    ("objective", "objective/metrics.cpp", "const double rank = static_cast<double>(s + end - 1) / 2.0 + 1.0;",
     "const double rank = static_cast<double>(s) + 1.0;", []),
    ("objective", "objective/metrics.cpp", "sum += y[i] > 0.0 ? y[i] * std::log(y[i] / mu) - (y[i] - mu) : mu;",
     "sum += y[i] > 0.0 ? y[i] * std::log(y[i] / mu) - (y[i] - mu) : 0.0;", []),
    # leaf
    ("leaf", "leaf/focal_overshoot.cpp", "return m.binary_focus_gamma + 1.0;", "return m.binary_focus_gamma;",
     ["test_divergence.py"]),
    ("leaf", "leaf/leaf_refit.cpp", "t.values[i] = w * value + (1.0 - w) * t.values[i];", "t.values[i] = w * value;", []),
    ("leaf", "leaf/leaf_refit.cpp", "return newton_leaf_value(soft_threshold(G, l1),",
     "return newton_leaf_value(G,", []),
    ("leaf", "leaf/leaf_shrinkage.cpp", "const double f = tau2 < 1e-12 * noise ? 0.1 : tau2 / (noise + tau2);",
     "const double f = tau2 < 1e-12 * noise ? 0.1 : noise / (noise + tau2);", []),
    ("leaf", "leaf/leaf_shrinkage.cpp", "if (s.h[v] > 0.0) tree.values[v] = tree.values[v] * b + pooled * (1.0 - b);",
     "if (s.h[v] > 0.0) tree.values[v] = tree.values[v] * b;", []),
    # A leaf that no halving helps keeps 1/128 of its step instead of none.
    ("leaf", "leaf/leaf_step_rule.cpp", "    if (open[v]) share[v] = 0.0;", "    if (open[v]) share[v] = a;", []),
    # The damped values of a tree that moves the loss by a unit other than 1 (a class
    # tree under a training temperature) take the L2 term of the stored value, not of
    # the move.
    ("leaf", "leaf/leaf_step_rule.cpp", "values[i] = element_value(tree, e, i) * unit;",
     "values[i] = element_value(tree, e, i);", ["StepCheck"]),
    # The soft refit takes the leaves' fixed parts (terms, tables) into the gradients at
    # full size instead of at the tree's rate.
    ("leaf", "leaf/soft_leaf_refit.cpp", "at[r] = margins[r] + w * fixed[r];", "at[r] = margins[r] + fixed[r];",
     ["SoftLeafRefit"]),
    # The step rule's halvings stop before their last share (1/64).
    ("leaf", "leaf/leaf_step_rule.cpp", "for (int k = 0; k <= MAX_HALVINGS; ++k, a *= 0.5) {",
     "for (int k = 0; k < MAX_HALVINGS; ++k, a *= 0.5) {", ["StepCheck"]),
    # The damped acceptance charges lambda v^2 instead of lambda / 2 v^2.
    ("leaf", "leaf/leaf_step_rule.cpp",
     "return after + 0.5 * l2 * w * w <= before[v] + SUFFICIENT_DECREASE * a * slope[v];",
     "return after + l2 * w * w <= before[v] + SUFFICIENT_DECREASE * a * slope[v];", ["StepCheck"]),
    # The descent test moves the rows by output x rate, without the tree's unit.
    ("leaf", "leaf/leaf_step_rule.cpp", "for (std::size_t r = 0; r < n; ++r) move[r] = out[r] * model_rate;",
     "for (std::size_t r = 0; r < n; ++r) move[r] = out[r] * rate;", ["StepCheck", "test_step_arithmetic.py"]),
    # sample
    ("sample", "sample/row_sampling.cpp",
     "  for (std::size_t j = 0; j < k; ++j) {\n    const std::size_t i = static_cast<std::size_t>(rng.gen_range(j, n_rows));",
     "  for (std::size_t j = 0; j < k; ++j) {\n    const std::size_t i = static_cast<std::size_t>(rng.gen_range(0, n_rows));", []),
    ("sample", "sample/row_sampling.cpp", "for (auto& row : out) row = static_cast<std::uint32_t>(rng.gen_range(0, n_rows));",
     "for (auto& row : out) row = static_cast<std::uint32_t>(rng.gen_range(0, n_rows - 1));", []),
    ("sample", "sample/feature_sampling.cpp",
     "  std::uint64_t k = saturate_f64_to_u64(rate * static_cast<double>(n));\n  if (k < 1) k = 1;",
     "  std::uint64_t k = saturate_f64_to_u64(rate * static_cast<double>(n));", []),
    # Residual focus counts a row at most 5 times the median gradient instead of 50.
    ("sample", "sample/residual_focus.cpp", "clamp_to(std::fabs(grad[i]) / median, 0.0, 50.0)",
     "clamp_to(std::fabs(grad[i]) / median, 0.0, 5.0)", []),
    # The adaptive root anchor's reuse cost ignores adaptive_root_anchor_penalty.
    ("sample", "sample/member_features.cpp", "return s / (static_cast<double>(uses[f]) * penalty + 1.0);",
     "return s / (static_cast<double>(uses[f]) + 1.0);", ["MemberFeatures"]),
    # train
    ("train", "train/training_validation.cpp", "st.rounds_since_best >= m.early_stopping_rounds;",
     "st.rounds_since_best > m.early_stopping_rounds;", []),
    ("train", "train/training_validation.cpp", "  if (st.best_loss > loss) {", "  if (st.best_loss >= loss) {", []),
    ("train", "train/training_wrapup.cpp", "if (!s.has_eval() || m.early_stopping_rounds == 0 || m.keep_all_trees) return;",
     "if (!s.has_eval() || m.early_stopping_rounds == 0) return;", []),
    ("train", "train/training_wrapup.cpp", "  if (s.stop.best_tree_weights.size() == keep)\n",
     "  if (false)\n", []),
    # The leaf step rule judges each leaf's full output, not its step at the learning rate.
    ("train", "train/training_margins.cpp", "apply_leaf_step_rule(rule, s.binned, t.tree, rate, loop_step_rows(s),",
     "apply_leaf_step_rule(rule, s.binned, t.tree, 1.0, loop_step_rows(s),", []),
    # A finished tree moves the margins before its leaves go back into their monotone
    # ranges (the wrap-up clamps the stored trees, so the margins drift from the model).
    ("train", "train/training_margins.cpp", "  clamp_tree_to_monotone(t.tree, s.monotone_signs);\n", "", []),
    # A clipped under-predicted poisson row takes the smaller of its two hessian bounds.
    ("train", "train/training_gradients.cpp",
     "h[r] = std::fmax(poisson_pair_mu(g[r], h[r]), h[r] * (c / -g[r]));",
     "h[r] = std::fmin(poisson_pair_mu(g[r], h[r]), h[r] * (c / -g[r]));", []),
    # Regression bucket effects of the vertical prior not centred.
    ("train", "train/vertical_prior.cpp", "    for (double& v : e) v -= shift;\n", "", ["VerticalPrior"]),
    # Rows of weight 0 make a row sample of equal weights uneven.
    ("sample", "sample/route_facts.cpp", "    if (!(w > 0.0)) continue;\n", "", ["TrainingMargins"]),
    # fit
    ("fit", "fit/base_score.cpp", "const double d = w0 * neg + w1 * pos;", "const double d = w1 * neg + w0 * pos;", []),
    ("fit", "fit/base_score.cpp", "std::vector<double> counts(k, 1.0);", "std::vector<double> counts(k, 0.0);", []),
    ("fit", "fit/base_score.cpp",
     "m.base_score = std::log(std::fmax(fit_target_mean(y, n_rows, sample_weight), POISSON_MEAN_FLOOR));",
     "m.base_score = std::fmax(fit_target_mean(y, n_rows, sample_weight), POISSON_MEAN_FLOOR);", []),
    ("fit", "fit/fit_checks.cpp", "else if (counts && v < 0.0)", "else if (counts && v <= 0.0)", []),
    # The multiclass start ignores class_weights.
    ("fit", "fit/base_score.cpp", "m.class_base_scores = multiclass_class_priors(y, n_rows, m.class_weights);",
     "m.class_base_scores = multiclass_class_priors(y, n_rows);", []),
    # A model of exactly corrective_min_trees trees is not refitted.
    ("fit", "fit/corrective_refit.cpp", "if (n_trees < m.corrective_min_trees || m.dart_rate > 0.0) return false;",
     "if (n_trees <= m.corrective_min_trees || m.dart_rate > 0.0) return false;", ["CorrectiveRefit"]),
    # predict
    ("predict", "predict/predict_variants.cpp", "return t >= mask.size() || mask[t] != 0;",
     "return t < mask.size() && mask[t] != 0;", []),
    ("predict", "predict/predict_variants.cpp", "o.tree_limit = n_trees;", "o.tree_limit = n_trees + 1;", []),
    ("predict", "predict/predict.cpp", "if (c.category_offsets) s = add_category_offsets(m, c.input_row(r), s);", "", []),
    ("predict", "predict/predict_variants.cpp",
     "if (tau <= 0.0 || tree.node_h_sum.empty()) return predict_raw_mixing(tree, 0, *c.binned, row);",
     "if (tree.node_h_sum.empty()) return predict_raw_mixing(tree, 0, *c.binned, row);", []),
    # Checkpoint 0 of a "poisson" model returns the log of the starting count.
    ("predict", "predict/predict_variants.cpp", "cursor.record(0, poisson ? poisson_mean(s) : s, n, r, out);",
     "cursor.record(0, s, n, r, out);", []),
    # pcf
    ("pcf", "pcf/pcf.cpp", "out[k] = (ctx.alpha * ctx.prior[k] + c[k]) / denom;", "out[k] = (ctx.prior[k] + c[k]) / denom;", []),
    ("pcf", "pcf/pcf.cpp", "out[K + 1] = denom > 0.0 ? n / denom : 0.0;", "out[K + 1] = denom > 0.0 ? ctx.alpha / denom : 0.0;", []),
    ("pcf", "pcf/pcf.cpp", "out[K + 2] = ctx.h0 - clamped_entropy(out, K);", "out[K + 2] = clamped_entropy(out, K) - ctx.h0;", []),
    # derived
    ("derived", "derived/interactions.cpp", "      if (!(ce * co > 0.0)) continue;\n", "", []),
    ("derived", "derived/interactions.cpp", "      u = a * b;", "      u = a;", []),
    ("derived", "derived/ltso_search.cpp", "        r_tr * r_ev <= 0.0 ||\n", "", []),
    ("derived", "derived/ltso_search.cpp", "const double threshold = honest ? eval_null : train_null;",
     "const double threshold = honest ? train_null : eval_null;", []),
    # The feature knot's right side counted one row too many.
    ("derived", "derived/ltso_scoring.cpp", "const std::size_t nl = i + 1, nr = n - 1 - i;",
     "const std::size_t nl = i + 1, nr = n - i;", ["LtsoScoring"]),
    # multiclass
    ("multiclass", "multiclass/coupled_leaves.cpp", "    a[c * k + c] = floored_newton_denominator(a[c * k + c] + lambda);\n",
     "    a[c * k + c] = floored_newton_denominator(a[c * k + c]);\n", []),
    ("multiclass", "multiclass/coupled_leaves.cpp", "if (std::isfinite(dec) && dec > cap * cap) {",
     "if (std::isfinite(dec) && dec > cap) {", []),
    ("multiclass", "multiclass/multi_output_round.cpp",
     "job.max_depth = std::max<std::uint64_t>(std::min(m.max_depth, m.main_effect_depth), 1);",
     "job.max_depth = std::max<std::uint64_t>(m.max_depth, 1);", []),
    ("multiclass", "multiclass/multi_output_round.cpp", "      job.lambda = 2.0 * m.lambda_reg;\n",
     "      job.lambda = m.lambda_reg;\n", []),
    # Main-effect rounds of per-class trees one round early (rounds 0, 3, 6 for interval 3).
    ("multiclass", "multiclass/class_trees.cpp",
     "m.main_effect_interval > 0 && (round + 1) % m.main_effect_interval == 0)",
     "m.main_effect_interval > 0 && round % m.main_effect_interval == 0)", []),
    # extra_trees on multi-output trees without probability averaging.
    ("multiclass", "multiclass/multi_output_round.cpp",
     "      job.extra_trees = m.extra_trees && m.prob_avg;\n      job.adaptive",
     "      job.extra_trees = m.extra_trees;\n      job.adaptive", []),
    # Honest per-class members valued on their growth rows instead of their honest rows.
    ("multiclass", "multiclass/class_trees.cpp", "robust_leaf_settings(m, s.weight_unit),\n                        rows.honest_rows);",
     "robust_leaf_settings(m, s.weight_unit),\n                        rows.grow_rows);", ["ClassTrees"]),
    # Honest class trees no longer take the descent test on every output.
    ("sample", "sample/route_facts.cpp",
     "  f.honest = m.honest;", "  f.honest = !m.honest;",
     ["ClassTrees", "test_step_arithmetic.py"]),
    # A class tree's base takes the earlier members' move off the loss's scale (no unit).
    ("multiclass", "multiclass/class_trees.cpp", "((*now)[i] - (*start)[i]) * r.unit;", "((*now)[i] - (*start)[i]);",
     ["test_step_arithmetic.py"]),
    # A class-pair tree judged on the target gap t_b - t_a.
    ("multiclass", "multiclass/class_trees.cpp", "gap[i] = class_target(m, y, a, k) - class_target(m, y, b, k);",
     "gap[i] = class_target(m, y, b, k) - class_target(m, y, a, k);", ["test_step_arithmetic.py"]),
    # The step rule's smoothed target adds label_smooth instead of label_smooth / k.
    ("multiclass", "multiclass/class_trees.cpp",
     "return m.label_smooth > 0.0 ? (1.0 - m.label_smooth) * t + m.label_smooth / static_cast<double>(k) : t;",
     "return m.label_smooth > 0.0 ? (1.0 - m.label_smooth) * t + m.label_smooth : t;", ["test_step_arithmetic.py"]),
    # A multi-output round's later members judged as if the earlier ones had not moved their class.
    ("multiclass", "multiclass/multi_output_round.cpp",
     "ClassStepBase{{}, now, grown.size() > 1 ? ScoreColumn{start} : now});",
     "ClassStepBase{{}, now, now});", ["test_step_arithmetic.py"]),
    # A multi-output member's K class trees judged at rate 1, not at the loop's rate.
    ("multiclass", "multiclass/joint_step.cpp",
     "for (std::size_t i = 0; i < n; ++i) move[i * k + c] = out[i] * rate * unit;",
     "for (std::size_t i = 0; i < n; ++i) move[i * k + c] = out[i] * unit;", ["JointStep"]),
    # Class trees grown on a bootstrap sample lose the descent test past the gate.
    ("sample", "sample/route_facts.cpp", "f.sampled = m.subsample_rate < 1.0 || m.use_bootstrap || grown->goss;",
     "f.sampled = m.subsample_rate < 1.0 || grown->goss;", ["ClassTrees"]),
    # refine
    ("refine", "refine/merge_siblings.cpp", "tree.values[node] = (vl * hl + vr * hr) / (hl + hr);",
     "tree.values[node] = (vl + vr) / 2.0;", []),
    # The merge statistic takes the left child's hessian for both children.
    ("refine", "refine/merge_siblings.cpp", "const double s = 1.0 / (a + hl) + 1.0 / (a + hr);",
     "const double s = 1.0 / (a + hl) + 1.0 / (a + hl);", []),
    ("refine", "refine/refine_trees.cpp", "s.kept[r] = refitted ? s.margin[r] + rate * s.old_out[r] : s.margin[r];",
     "s.kept[r] = s.margin[r];", []),
    ("refine", "refine/refine_trees.cpp", "return std::clamp(-sums.a / (sums.b * rate), 0.0, STEP_MAX);",
     "return std::clamp(sums.a / (sums.b * rate), 0.0, STEP_MAX);", []),
    ("refine", "refine/refine_trees.cpp", "acc.a += w * d * (p - y[r]);", "acc.a += w * d * (y[r] - p);", []),
    # The squared-loss step of refinement leaves the row weights out of its curvature.
    ("refine", "refine/refine_trees.cpp", "acc.b += w * x * x;", "acc.b += x * x;", []),
    # Above rate 1 the re-split pass scales every node of a tree by the backfit share, not its new leaves only.
    ("refine", "refine/ensemble_passes.cpp",
     "for (std::size_t v = first_new; v < tree.n_nodes(); ++v) tree.values[v] *= share;",
     "for (std::size_t v = 0; v < tree.n_nodes(); ++v) tree.values[v] *= share;", ["EnsemblePasses"]),
    # Multiclass refinement judges its trials without the class weights.
    ("refine", "refine/refine_multiclass.cpp", "const double w = row_class_weight(s, r);",
     "const double w = 1.0;", []),
    # The poisson check against the starting scores drops the count from its loss (exp(z) - z).
    ("refine", "refine/ensemble_margins.cpp", "total += w * (std::exp(margins[r]) - y[r] * margins[r]);",
     "total += w * (std::exp(margins[r]) - margins[r]);", ["RefineTrees"]),
    # A monotone refit that keeps its order takes the clamped, judged path; one that
    # crosses it skips the clamp.
    ("refine", "refine/refine_trees.cpp", "(s.ordered && !refit_holds_order(s, tree, step))",
     "(s.ordered && refit_holds_order(s, tree, step))", ["RefineTrees"]),
    # python
    ("python", "python/args.cpp", "  if (v > max) {", "  if (v >= max) {", []),
    ("python", "python/args.cpp", "  if (out[i] != nullptr) {", "  if (false) {", []),
    ("python", "python/args.cpp",
     "if (v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max()) {",
     "if (v < -127 || v > std::numeric_limits<int8_t>::max()) {", []),
]

PYTEST = {
    "platform": ["test_fit.py"],
    "numeric": ["test_multiclass.py"],
    "io": ["test_model_file.py", "test_model_file_errors.py"],
    "binning": ["test_dataset.py", "test_fit.py"],
    "encode": ["test_encodings.py"],
    "tree": ["test_fit.py", "test_queries.py"],
    "search": ["test_fit.py", "test_cat_pair_splits.py", "test_multi_output_trees.py"],
    "multi_output_search": ["test_multi_output_trees.py"],
    "grow": ["test_fit.py", "test_cat_pair_splits.py", "test_multi_output_trees.py"],
    "model": ["test_model_settings.py"],
    "model_file": ["test_model_file.py", "test_model_file_errors.py"],
    "objective": ["test_fit.py", "test_multiclass.py"],
    "leaf": ["test_leaf_stage.py", "test_lookup_leaves.py"],
    "sample": ["test_fit.py"],
    "train": ["test_fit.py", "test_leaf_stage.py"],
    "fit": ["test_fit.py", "test_dataset.py"],
    "predict": ["test_queries.py", "test_fit.py"],
    "pcf": ["test_pcf.py"],
    "derived": ["test_derived_features.py"],
    "multiclass": ["test_multiclass.py", "test_multiclass_modes.py", "test_multi_output_trees.py"],
    "refine": ["test_refine.py"],
    "python": ["test_module.py", "test_method_table.py", "test_model_settings.py", "test_fit.py"],
}

SUITE_TIMEOUT = 600


def run(cmd, cwd, timeout=None, env=None):
    try:
        p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=timeout)
        return p.returncode, p.stdout
    except subprocess.TimeoutExpired:
        return "timeout", ""


def sync_sources(tree: Path, rev):
    """Brings the scratch tree to the worktree (or to `rev`); only files whose content
    changed are rewritten, so they get a fresh time and the build redoes only them."""
    with tempfile.TemporaryDirectory() as staging:
        paths = ["src", "tests", "CMakeLists.txt"]
        if rev:
            archive = subprocess.run(["git", "archive", rev, *paths], cwd=ROOT, check=True,
                                     stdout=subprocess.PIPE).stdout
            subprocess.run(["tar", "-x", "-C", staging], input=archive, check=True)
        else:
            for p in paths:
                subprocess.run(["cp", "-r", str(ROOT / p), staging], check=True)
        tree.mkdir(parents=True, exist_ok=True)
        staged = {p.relative_to(staging) for p in Path(staging).rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts}
        for rel in staged:
            data, dest = (Path(staging) / rel).read_bytes(), tree / rel
            if not dest.exists() or dest.read_bytes() != data:
                dest.parent.mkdir(parents=True, exist_ok=True)
                dest.write_bytes(data)
        for p in list(tree.rglob("*")):
            if p.is_file() and "__pycache__" not in p.parts and p.relative_to(tree) not in staged:
                p.unlink()


def configure(tree: Path, build: Path):
    if (build / "build.ninja").exists():
        return
    venv = ROOT / ".venv" / "bin"
    subprocess.run([str(venv / "cmake"), "-S", str(tree), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={venv / 'ninja'}", f"-DPython_EXECUTABLE={venv / 'python'}",
                    "-DTARVOLT_BUILD_TESTS=ON", "-DTARVOLT_BUILD_PYTHON=ON"],
                   check=True, stdout=subprocess.DEVNULL)


def build(build_dir: Path, targets):
    cmd = [str(ROOT / ".venv" / "bin" / "cmake"), "--build", str(build_dir)]
    for t in targets:
        cmd += ["--target", t]
    return run(cmd, build_dir)


def folder_suites(tree: Path, folder):
    names = set()
    for f in (tree / "tests" / "cpp" / folder).glob("*.cpp"):
        names.update(re.findall(r"^\s*TEST(?:_F|_P)?\(\s*(\w+)\s*,", f.read_text(), re.M))
    return sorted(names)


def run_suites(tree: Path, build_dir: Path, fault):
    """(caught, detail); the module is built only when the C++ suites stay green."""
    folder, _, _, _, extra = fault
    gtest = folder_suites(tree, folder) + [e for e in extra if not e.endswith(".py")]
    pyfiles = list(dict.fromkeys(PYTEST.get(folder, []) + [e for e in extra if e.endswith(".py")]))
    code, out = build(build_dir, ["tarvolt_cpp_tests"])
    if code != 0:
        return None, out[-300:].replace("\n", " ")
    if gtest:
        code, out = run([str(build_dir / "tarvolt_cpp_tests"), "--gtest_brief=1",
                         "--gtest_filter=" + ":".join(s + ".*" for s in gtest)], build_dir, SUITE_TIMEOUT)
        if code != 0:
            failed = re.findall(r"\[  FAILED  \] (\S+)", out) if code != "timeout" else ["timeout"]
            return True, "C++ " + ",".join(sorted(set(failed))[:3] or [str(code)])
    if pyfiles:
        code, out = build(build_dir, ["tarvolt"])
        if code != 0:
            return None, out[-300:].replace("\n", " ")
        env = dict(os.environ, PYTHONPATH=str(build_dir))
        code, out = run([str(ROOT / ".venv" / "bin" / "python"), "-m", "pytest", "-x", "-q", "-p",
                         "no:cacheprovider", *pyfiles], tree / "tests" / "python", SUITE_TIMEOUT, env)
        if code != 0:
            failed = re.findall(r"FAILED (\S+)", out) if code != "timeout" else ["timeout"]
            return True, "py " + ",".join(failed[:2] or [str(code)])
    return False, ""


def stale_faults(tree: Path, faults):
    """The faults whose original text does not occur exactly once in the sources of
    `tree`, with the count found: such a fault cannot be injected, and its entry
    needs mending after the code it targets changed."""
    stale = []
    for fault in faults:
        target = tree / "src" / fault[1]
        found = target.read_text().count(fault[2]) if target.exists() else 0
        if found != 1:
            stale.append((fault, found))
    return stale


def warn_stale(stale, where):
    print(f"WARNING: {len(stale)} fault(s) cannot be injected: their original text is not found exactly "
          f"once in {where}; mend these entries of FAULTS:", file=sys.stderr)
    for (folder, path, original, _, _), found in stale:
        print(f"  {folder}: {path}: {original!r} found {found} times", file=sys.stderr)


def fault_id(fault):
    folder, path, original, faulty, _ = fault
    return f"{folder}|{path}|{original}|{faulty}"


def faults_at(rev):
    """The FAULTS table of this file as committed at `rev`."""
    text = subprocess.run(["git", "show", f"{rev}:scripts/inject_faults.py"], cwd=ROOT, check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    for node in ast.parse(text).body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "FAULTS" for t in node.targets):
            return [tuple(f) for f in ast.literal_eval(node.value)]
    raise SystemExit(f"no FAULTS table in scripts/inject_faults.py at {rev}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--folder", action="append", help="only the faults of this folder (repeatable)")
    ap.add_argument("--rev", help="sources and tests of this commit instead of the worktree")
    worktree_tag = hashlib.sha1(str(ROOT).encode()).hexdigest()[:10]
    ap.add_argument("--scratch",
                    default=os.path.join(tempfile.gettempdir(), f"tarvolt-faults-{os.getuid()}-{worktree_tag}"))
    ap.add_argument("--worktree", action="store_true",
                    help="inject into this worktree and its build/tests (each file is put back after its fault)")
    ap.add_argument("--save", help="write the results to this JSON file")
    ap.add_argument("--before", help="results of an earlier run, shown as the 'caught before' column")
    ap.add_argument("--survivors-of", help="only the faults that the results in this JSON file did not catch")
    ap.add_argument("--added-since", metavar="REV", help="only the faults this table has and the one at REV lacks")
    ap.add_argument("--list", action="store_true", help="list the faults, check that each original text occurs once, and exit")
    args = ap.parse_args()

    faults = [f for f in FAULTS if not args.folder or f[0] in args.folder]
    earlier = {}
    if args.survivors_of:
        earlier = json.loads(Path(args.survivors_of).read_text())
        faults = [f for f in faults if earlier.get(fault_id(f)) != "caught"]
    known = {fault_id(f) for f in faults_at(args.added_since)} if args.added_since else set()
    faults = [f for f in faults if fault_id(f) not in known]
    if args.list:
        stale = stale_faults(ROOT, faults)
        counts = {fault_id(f): n for f, n in stale}
        for i, fault in enumerate(faults):
            folder, path, original, faulty, _ = fault
            found = counts.get(fault_id(fault))
            note = "" if found is None else f"  <- original text found {found} times"
            print(f"{i:3d} {folder:10s} {path}: {original!r} -> {faulty!r}{note}")
        if stale:
            warn_stale(stale, "the worktree's sources")
        return 1 if stale else 0

    if args.worktree:
        tree, build_dir = ROOT, ROOT / "build" / "tests"
        locked = build_dir
    else:
        scratch = Path(args.scratch)
        tree, build_dir = scratch / "tree", scratch / "build"
        locked = scratch
    locked.mkdir(parents=True, exist_ok=True)
    lock = open(locked / ".inject-faults.lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"another run is injecting faults in {locked}; wait for it or pass another --scratch",
              file=sys.stderr)
        return 2
    if not args.worktree:
        sync_sources(tree, args.rev)
    # A fault whose text is gone would only ever show as "n/a": refuse to run against
    # the worktree's own sources until its entry is mended. An older commit (--rev)
    # may lack the text of faults added since; those are reported and skipped.
    stale = stale_faults(tree, faults)
    if stale:
        warn_stale(stale, f"the sources of {args.rev}" if args.rev else "the worktree's sources")
        if not args.rev:
            return 2
    if not args.worktree:
        configure(tree, build_dir)
    code, out = build(build_dir, ["tarvolt_cpp_tests", "tarvolt"])
    if code != 0:
        print(out[-4000:])
        print("the unfaulted copy does not build")
        return 1

    results = {}
    for i, fault in enumerate(faults):
        folder, path, original, faulty, _ = fault
        target = tree / "src" / path
        text = target.read_text()
        if text.count(original) != 1:
            status, detail = "n/a", f"original text found {text.count(original)} times"
        else:
            started = time.time()
            try:
                target.write_text(text.replace(original, faulty))
                caught, detail = run_suites(tree, build_dir, fault)
                status = "nobuild" if caught is None else "caught" if caught else "survived"
            finally:
                target.write_text(text)
            detail = f"{detail} ({time.time() - started:.0f}s)"
        results[fault_id(fault)] = status
        print(f"[{i + 1}/{len(faults)}] {status:8s} {folder}: {path}: {original!r} -> {faulty!r} {detail}",
              flush=True)
        if args.save:  # after every fault, so an interrupted run keeps what it found
            saved = json.loads(Path(args.save).read_text()) if os.path.exists(args.save) else {}
            saved[fault_id(fault)] = status
            Path(args.save).write_text(json.dumps(saved, indent=1))
    build(build_dir, ["tarvolt_cpp_tests", "tarvolt"])  # leave the copy built unfaulted

    before = json.loads(Path(args.before).read_text()) if args.before else None
    # A fault left out of this run (--survivors-of) keeps its earlier result.
    table = [f for f in FAULTS if (not args.folder or f[0] in args.folder) and fault_id(f) not in known]
    now = {fault_id(f): results.get(fault_id(f), earlier.get(fault_id(f))) for f in table}
    print()
    if before is not None:
        print(f"{'folder':12s} {'injected':>8s} {'caught before':>14s} {'caught after':>13s}")
    else:
        print(f"{'folder':12s} {'injected':>8s} {'caught':>7s}")
    totals = [0, 0, 0]
    for folder in dict.fromkeys(f[0] for f in table):
        ids = [fault_id(f) for f in table if f[0] == folder]
        caught = sum(now[i] == "caught" for i in ids)
        totals[0] += len(ids)
        totals[2] += caught
        if before is not None:
            was = sum(before.get(i) == "caught" for i in ids)
            totals[1] += was
            print(f"{folder:12s} {len(ids):8d} {was:14d} {caught:13d}")
        else:
            print(f"{folder:12s} {len(ids):8d} {caught:7d}")
    if before is not None:
        print(f"{'total':12s} {totals[0]:8d} {totals[1]:14d} {totals[2]:13d}")
    else:
        print(f"{'total':12s} {totals[0]:8d} {totals[2]:7d}")
    if stale:
        warn_stale(stale, f"the sources of {args.rev}")
    survivors = [k for k, v in now.items() if v != "caught"]
    if survivors:
        print("\nnot caught:")
        for k in survivors:
            print(f"  {now[k]} {k}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
