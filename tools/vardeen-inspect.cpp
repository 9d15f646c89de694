// vardeen-inspect: shows a disc image the way the server reads it.
//
//   vardeen-inspect IMAGE                  file system, then "path<TAB>size" per file
//   vardeen-inspect IMAGE --cat PATH [--offset N] [--length N]
//                                          a file's bytes (or a range) to stdout
//   vardeen-inspect IMAGE --profile        what detection makes of it, as JSON
//   vardeen-inspect IMAGE --boot-lines [--base URL]
//                                          the recipe its menu entry carries
//
// The image goes through the same cache and readers as the server, whatever
// its file name. Failures go to stderr with exit status 1 (2 for usage).
// When the image announces UDF but its UDF cannot be read, stderr also says
// why, so that the administrator learns what is wrong with the disc.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "config.h"
#include "detect.h"
#include "errors.h"
#include "http_server.h"
#include "image.h"
#include "ipxe.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/startup.h"
#include "udf.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

struct Options {
  std::string image;
  std::optional<std::string> cat;
  uint64_t offset = 0;
  std::optional<uint64_t> length;
  bool profile = false;
  bool boot_lines = false;
  std::string base;
};

void add_options(CLI::App& app, Options& o) {
  app.add_option("IMAGE", o.image, "diskbilledet (et hvilket som helst filnavn)")->required();
  auto* cat = app.add_option("--cat", o.cat, "skriv denne fil fra billedet til standard output");
  app.add_option("--offset", o.offset, "første byte af det udsnit, der skrives")->needs(cat);
  app.add_option("--length", o.length, "antal bytes, der skrives fra offset")->needs(cat);
  auto* profile = app.add_flag("--profile", o.profile, "vis billedets profil som JSON")->excludes(cat);
  auto* lines = app.add_flag("--boot-lines", o.boot_lines, "vis bootlinjerne for billedets menupunkt")
                    ->excludes(cat)
                    ->excludes(profile);
  app.add_option("--base", o.base, "basis-URL i bootlinjerne (standard: denne maskine, port 8080)")
      ->needs(lines);
}

// Why the image's UDF was refused, when it announces UDF and has no usable
// tree; nothing otherwise, also when the file cannot be read at all (the
// main failure says so already).
std::optional<std::string> udf_refusal(const std::string& path) {
  try {
    vardeen::File f(path);
    vardeen::UdfReading r = vardeen::_read_udf(f);
    if (r.recognised && !r.root) return r.refusal;
  } catch (const vardeen::Error&) {
  }
  return std::nullopt;
}

void write_out(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    throw vardeen::IoError("kan ikke skrive til standard output");
}

// The file system a profile was read through; "" for the fixed profiles of
// .efi and .img files, which are never opened.
std::string fs_of(const vardeen::Json& prof) { return prof.value("fs", ""); }

int profile(const Options& o, std::string& fs) {
  // Detection fails with its own text for a file it cannot read.
  vardeen::Json prof = vardeen::detect(o.image);
  fs = fs_of(prof);
  write_out(vardeen::json_text(prof) + "\n");
  return 0;
}

int boot_lines(const Options& o, std::string& fs) {
  vardeen::Json prof = vardeen::detect(o.image);
  fs = fs_of(prof);
  vardeen::Json settings = vardeen::IMAGE_DEFAULTS;
  // As the menu carries it with the BusyBox file present: casper images
  // whose premount order was found boot from the NBD export.
  settings["nbd"] = prof.value("os", "") == "casper" && prof.contains("premount_order") &&
                    !prof["premount_order"].is_null();
  std::string base = o.base.empty() ? "http://" + vardeen::guess_ip() + ":8080" : o.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string name = vardeen::path_from_utf8(o.image).filename().string();
  std::string out;
  for (const auto& line : vardeen::boot_lines(name, prof, settings, base)) out += line + "\n";
  write_out(out);
  return 0;
}

int list(const vardeen::IsoImage& img) {
  std::string out = img.fs + "\n";
  for (const auto& [path, e] : img.walk()) {
    out += path;
    out += '\t';
    out += std::to_string(e->size);
    out += '\n';
    if (out.size() > (1 << 16)) {
      write_out(out);
      out.clear();
    }
  }
  write_out(out);
  return 0;
}

int cat(const vardeen::IsoImage& img, const Options& o) {
  const vardeen::Entry* e = img.lookup(*o.cat);
  if (!e) throw vardeen::Error("findes ikke i billedet: " + *o.cat);
  if (e->is_dir) throw vardeen::Error("er en mappe: " + *o.cat);
  auto r = img.iter_range(*e, o.offset, o.length);
  std::string bytes;
  for (vardeen::Piece piece; r.next(piece);) {
    bytes.clear();
    uint64_t got = vardeen::append_piece(bytes, piece);
    write_out(bytes);
    if (got < piece.size()) break;  // the image file ends early
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The bytes of --cat and the listing's line ends leave as they are, the
  // same as on every other system.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  CLI::App app{"Viser et diskbillede, som serveren læser det."};
  Options o;
  add_options(app, o);
  // The words as UTF-8 (on Windows from the wide command line); CLI11
  // takes them last first.
  app.name(argc > 0 ? argv[0] : "vardeen-inspect");
  std::vector<std::string> words = vardeen::command_line_words(argc, argv);
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // The file system the answer came from; "?" until an image was opened.
  std::string fs = "?";
  // Said on stderr after the answer (or the failure) when the UDF side of
  // the image was refused.
  auto udf_note = [&](bool answered) {
    if (fs == "UDF" || fs.empty()) return;
    auto why = udf_refusal(o.image);
    if (!why) return;
    std::cerr << o.image << ": "
              << (answered ? "bemærk: UDF-delen kan ikke læses (" + *why + "), så ISO 9660-træet bruges"
                           : "UDF-delen kan ikke læses: " + *why)
              << "\n";
  };
  try {
    int status;
    if (o.profile) {
      status = profile(o, fs);
    } else if (o.boot_lines) {
      status = boot_lines(o, fs);
    } else {
      auto img = vardeen::open_iso(o.image);
      fs = img->fs;
      status = o.cat ? cat(*img, o) : list(*img);
    }
    if (std::fflush(stdout) != 0) throw vardeen::IoError("kan ikke skrive til standard output");
    udf_note(true);
    return status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << o.image << ": " << e.what() << "\n";
    udf_note(false);
    return 1;
  }
}
