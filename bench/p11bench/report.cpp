/*
 * Turns benchmark results into the text on standard output, and supplies the number format and
 * short names that go into it. printReport writes the about lines, hands the rows to printTable
 * and ends with the footer and the notes. printTable builds each cell as a string first, through
 * cellText and ratioText, and prints only after sizing the columns, because a column's width
 * depends on its longest cell.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace p11bench {

std::string sig3(double v) {
  // NaN fails v > 0 too, so the negated test keeps it, like zero and negative values, away from
  // log10.
  if (!(v > 0) || !std::isfinite(v)) return v == 0 ? "0" : "?";
  // The number of places before the decimal point, zero or negative for small values. For 0.012345
  // it is -1, so scale is 0.0001, rounded is 123 * 0.0001 and four decimals give "0.0123".
  int digits = static_cast<int>(std::floor(std::log10(v))) + 1;
  const double scale = std::pow(10.0, digits - 3);
  double rounded = std::round(v / scale) * scale;
  // Rounding can add a digit, and the decimals must shrink with it: 9.996 becomes 10 and prints as
  // "10.0", not "10.00".
  if (rounded >= std::pow(10.0, digits)) ++digits;  // 999.6 -> 1000
  const int decimals = std::max(0, 3 - digits);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
  return buf;
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

std::string shortName(const std::string& path) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole path.
  std::string base = path.substr(path.find_last_of('/') + 1);
  if (base.rfind("lib", 0) == 0) base.erase(0, 3);
  if (const size_t so = base.find(".so"); so != std::string::npos) base.erase(so);
  return base.empty() ? path : base;
}

namespace {

// Counts the bytes that don't continue a UTF-8 character, so the three-byte dash of an empty cell
// takes one column.
size_t displayWidth(const std::string& s) {
  size_t w = 0;
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  return w;
}

std::string cellText(const Workload& w, const Cell& c) {
  if (c.absent) return "—";
  if (!c.measured) return c.error.empty() ? "—" : c.error;
  return sig3(shown(w, c.throughput));
}

// Divides the throughputs, not the displayed values, so that above 1 means faster even in rows
// shown as a time per search.
std::string ratioText(const Cell& a, const Cell& b) {
  if (!a.measured || !b.measured || b.throughput <= 0) return "—";
  return sig3(a.throughput / b.throughput);
}

void printTable(const std::vector<Row>& rows, const std::string& first, const std::string* second,
                bool markdown) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head = {"workload", "unit", first, "OpenSSL", first + "/OpenSSL"};
  if (second) {
    head.push_back(*second);
    head.push_back(first + "/" + *second);
  }
  cells.push_back(head);
  for (const Row& r : rows) {
    std::vector<std::string> line = {
        r.workload.title, unitName(r.workload.unit), cellText(r.workload, r.module),
        cellText(r.workload, r.openssl), ratioText(r.module, r.openssl)};
    if (second) {
      line.push_back(cellText(r.workload, r.compare));
      line.push_back(ratioText(r.module, r.compare));
    }
    cells.push_back(line);
  }
  std::vector<size_t> width(head.size(), 0);
  for (const auto& line : cells)
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], displayWidth(line[i]));

  auto pad = [](const std::string& s, size_t w, bool right) {
    // width is the maximum over the column, so this unsigned difference can't wrap.
    const std::string fill(w - displayWidth(s), ' ');
    return right ? fill + s : s + fill;
  };
  for (size_t l = 0; l < cells.size(); ++l) {
    std::string out = markdown ? "|" : "";
    for (size_t i = 0; i < cells[l].size(); ++i) {
      const bool right = i >= 2;
      if (markdown) {
        out += " " + pad(cells[l][i], width[i], right) + " |";
      } else {
        out += (i ? "  " : "") + pad(cells[l][i], width[i], right);
      }
    }
    while (!markdown && !out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << "\n";
    if (markdown && l == 0) {
      std::string rule = "|";
      // In a right-aligned column the colon takes the place of one dash, which keeps the rule as
      // wide as the cells.
      for (size_t i = 0; i < width.size(); ++i)
        rule += (i >= 2 ? " " + std::string(width[i] - 1, '-') + ": |"
                        : " " + std::string(width[i], '-') + " |");
      std::cout << rule << "\n";
    }
  }
}

}  // namespace

void printReport(const Report& report, bool markdown) {
  // Markdown needs two trailing spaces for a line break.
  for (const std::string& line : report.about) std::cout << line << (markdown ? "  \n" : "\n");
  std::cout << "\n";
  printTable(report.rows, report.first, report.second ? &*report.second : nullptr, markdown);
  std::cout << "\nRatios compare throughput: above 1 means the first named is faster."
            << " MB = 10^6 bytes of input.\n";
  if (!report.notes.empty()) {
    std::cout << "\nNotes:\n";
    for (const std::string& n : report.notes) std::cout << (markdown ? "- " : "  ") << n << "\n";
  }
}

}  // namespace p11bench
