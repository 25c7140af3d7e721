# SPDX-License-Identifier: MIT
# One row of the rig's table from the verdict lines of one library
# variant on one file system (fields key=value, as the judge prints them).
function median(values, n,    i, j, t) {
  for (i = 2; i <= n; ++i) {
    t = values[i]
    for (j = i - 1; j >= 1 && values[j] > t; --j) values[j + 1] = values[j]
    values[j + 1] = t
  }
  if (n == 0) return 0
  return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
}
{
  delete f
  for (i = 1; i <= NF; ++i) {
    eq = index($i, "=")
    if (eq) f[substr($i, 1, eq - 1)] = substr($i, eq + 1)
  }
  ++cuts
  gone += f["all_gone"] == 1
  wrapped += f["lost_wrapped"] > 0
  broken += f["ok"] != 1
  repaired += f["fsck"] == 1 || f["fsck"] == 2
  inside += f["in_wrap"] == 1
  undone += f["undone"] == 1
  aimed += f["aim_ms"] != "" && f["aim_ms"] != "-"
  lost[cuts] = f["lost"] + 0
  back[cuts] = f["back_ms"] / 1000
  if (f["lost"] + 0 > max_lost) max_lost = f["lost"] + 0
  if (f["back_ms"] / 1000 > max_back) max_back = f["back_ms"] / 1000
}
END {
  if (cuts == 0) exit
  printf "| %s | %s | %d (%d) | %d of %d | %d of %d | %d of %d | %d / %d | %.1f / %.1f | %d | %d | %d |\n",
    fs, lib, cuts, aimed, gone, cuts, wrapped, cuts, broken, cuts,
    median(lost, cuts), max_lost, median(back, cuts), max_back, inside, undone, repaired
}
