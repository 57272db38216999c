// The web config's reader and the basic-auth check.
#include "checker/run/web_config.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace checker {

namespace {

// One line of the file that holds a key: its indentation, the key and what follows the colon
// ("" when a mapping follows on the next lines).
struct Entry {
  // Counted from 1 over all lines of the file, blank ones and comments too, so that an error names
  // the line an editor shows.
  int line = 0;
  std::size_t indent = 0;
  std::string key;
  std::string value;
  // Tells "key:" from "key: ''": both leave value empty, but only the second sets this.
  // ParseWebConfig refuses the first inside a section.
  bool hasValue = false;
};

base::Error LineError(int line, std::string_view what) { return base::Error::New(fmt::format("line {}: {}", line, what)); }

// A scalar: plain (up to a comment), 'single-quoted' ('' for a quote) or "double-quoted" (with
// the escapes of a quote, a backslash, a slash and a tab only). `rest` is what follows the scalar, which must be nothing or a comment.
base::Result<std::string> Scalar(std::string_view text, int line, std::string_view& rest) {
  std::string out;
  if (text.starts_with('\'') || text.starts_with('"')) {
    const char quote = text[0];
    std::size_t i = 1;
    for (;; ++i) {
      if (i >= text.size()) return LineError(line, "a quoted value does not end on its line");
      const char c = text[i];
      // Inside single quotes a doubled quote stands for one, so 'it''s' gives it's. A quote not
      // followed by another ends the scalar.
      if (c == quote) {
        if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          out += '\'';
          ++i;
          continue;
        }
        break;
      }
      // Only double quotes know escapes; between single quotes a backslash is kept as it stands.
      if (quote == '"' && c == '\\') {
        if (i + 1 >= text.size()) return LineError(line, "a quoted value does not end on its line");
        const char e = text[++i];
        if (e == '"' || e == '\\' || e == '/') {
          out += e;
        } else if (e == 't') {
          out += '\t';
        } else {
          return LineError(line, fmt::format("the escape \\{} is not one this reader knows (\\\" \\\\ \\/ \\t)", e));
        }
        continue;
      }
      out += c;
    }
    rest = text.substr(i + 1);
    return out;
  }
  // Plain: up to " #" (a comment) or the end, spaces around it dropped.
  std::size_t end = text.size();
  // A # opens a comment only at the start or after a space: "a#b" stays whole, while "a #b" gives
  // "a".
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '#' && (i == 0 || text[i - 1] == ' ')) {
      end = i;
      break;
    }
  std::string_view value = text.substr(0, end);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  // Only the first character decides, so a * or & further on is plain text. Refusing these forms
  // keeps YAML this reader does not understand from being taken as a literal value.
  if (!value.empty() && std::string_view("[]{}&*!|>%@`").find(value[0]) != std::string_view::npos)
    return LineError(line, fmt::format("\"{}\": lists, flow mappings, anchors, tags and block texts are not read "
                                       "here; quote the value if it is meant as text",
                                       value));
  rest = {};
  return std::string(value);
}

// The file's lines that hold something, each split into its key and value.
base::Result<std::vector<Entry>> Entries(std::string_view text) {
  std::vector<Entry> entries;
  std::istringstream in{std::string(text)};
  int number = 0;
  // The views below point into raw, which the next getline overwrites; an Entry therefore holds
  // strings of its own.
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // a byte-order mark
    const auto first = line.find_first_not_of(' ');
    if (first == std::string_view::npos || line[first] == '#') {
      if (line.find('\t') != std::string_view::npos && first == std::string_view::npos)
        return LineError(number, "a tab: YAML indents with spaces");
      continue;
    }
    if (line.substr(0, first).find('\t') != std::string_view::npos || line[first] == '\t')
      return LineError(number, "a tab: YAML indents with spaces");
    std::string_view body = line.substr(first);
    // A document marker is accepted only while no key has been read. After the first key it would
    // begin another document.
    if (first == 0 && (body == "---" || body.starts_with("--- #"))) {
      if (!entries.empty()) return LineError(number, "a second document: the file holds one");
      continue;
    }
    if (body.starts_with("- ") || body == "-") return LineError(number, "a list, where a key was expected");
    Entry e;
    e.line = number;
    e.indent = first;
    std::string_view rest;
    // A quoted key ends at its closing quote, so it may hold ": " or " #", which would split or
    // cut a plain one.
    if (body.starts_with('\'') || body.starts_with('"')) {
      auto key = Scalar(body, number, rest);
      if (!key) return key.error();
      e.key = *key;
      if (!rest.starts_with(':')) return LineError(number, "a key without its colon");
      rest.remove_prefix(1);
    } else {
      const auto colon = body.find(':');
      // "key:" at the end or "key: value"; a colon inside a plain value ($2y$... has none) is text.
      std::size_t at = std::string_view::npos;
      // Takes the first colon that ends the line or has a space after it: "a:b: c" gives the key
      // "a:b" and the value "c".
      for (std::size_t i = colon; i != std::string_view::npos; i = body.find(':', i + 1))
        if (i + 1 == body.size() || body[i + 1] == ' ') {
          at = i;
          break;
        }
      if (at == std::string_view::npos) return LineError(number, "not a \"key: value\" line");
      e.key = std::string(body.substr(0, at));
      while (!e.key.empty() && e.key.back() == ' ') e.key.pop_back();
      if (e.key.empty()) return LineError(number, "a line without its key");
      rest = body.substr(at + 1);
    }
    const auto valueStart = rest.find_first_not_of(' ');
    // With nothing or only a comment after the colon, hasValue stays false, as for a section's
    // heading.
    if (valueStart != std::string_view::npos && rest[valueStart] != '#') {
      // Only a quoted key can get here, as in "a":b; for a plain key the search above already
      // asked for the space.
      if (valueStart == 0) return LineError(number, "no space after the key's colon");
      std::string_view after;
      auto value = Scalar(rest.substr(valueStart), number, after);
      if (!value) return value.error();
      // A plain scalar uses up its text and leaves after empty, so only a quoted one can fail
      // here, as in 'a' b.
      const auto tail = after.find_first_not_of(' ');
      if (tail != std::string_view::npos && after[tail] != '#')
        return LineError(number, "text after a quoted value");
      e.value = *value;
      e.hasValue = true;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Takes a relative file from the config's own folder instead of the working directory: "/etc/app"
// and "cert.pem" give "/etc/app/cert.pem". An absolute file, or one with no folder to join, is
// returned unchanged. Text goes through char8_t both ways because a path made from plain char
// would be read in the system's code page on Windows.
std::string InFolder(const std::string& folder, const std::string& file) {
  const std::filesystem::path p = std::filesystem::path(reinterpret_cast<const char8_t*>(file.c_str()));
  if (p.is_absolute() || folder.empty()) return file;
  const auto joined = std::filesystem::path(reinterpret_cast<const char8_t*>(folder.c_str())) / p;
  const auto u8 = joined.u8string();
  return std::string(u8.begin(), u8.end());
}

// Base64 (RFC 4648, with padding) of an Authorization field; nothing when it is not.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Padded Base64 comes in groups of four characters. The upper bound limits the work for one
  // field and keeps the size well within the int that EVP_DecodeBlock takes.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  // Four characters decode to three bytes, padding included: "YTo=" writes 3 bytes, of which the
  // one for the padding is taken off below, leaving "a:".
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  if (text.ends_with("==")) length -= 2;
  else if (text.ends_with('=')) length -= 1;
  out.resize(length);
  return out;
}

// The raw 32 bytes of the digest, not hex text.
std::string Sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// How many accepted Authorization fields BasicAuth remembers at most; the oldest makes room for a
// new one.
constexpr std::size_t kRemembered = 64;

}  // namespace

// Reads two levels: a key without indentation opens a section, and indented lines are that
// section's settings. The first problem ends the parse with its line number, and an unknown
// setting is an error, so none is silently ignored. The file paths are resolved against folder,
// which may be empty.
base::Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& folder) {
  auto entries = Entries(text);
  if (!entries) return entries.error();
  WebConfig config;
  std::map<std::string, int> topSeen;
  std::string section;
  std::size_t sectionIndent = 0;  // the indentation of the section's keys, once the first is seen
  std::map<std::string, int> keysSeen;
  std::optional<std::string> cert, key;
  int tlsLine = 0;
  for (const Entry& e : *entries) {
    if (e.indent == 0) {
      if (topSeen.contains(e.key))
        return LineError(e.line, fmt::format("{} given twice (first on line {})", e.key, topSeen[e.key]));
      topSeen[e.key] = e.line;
      if (e.key != "tls_server_config" && e.key != "basic_auth_users") {
        return LineError(e.line, fmt::format("{}: not a setting this exporter applies (it reads tls_server_config "
                                             "with cert_file and key_file, and basic_auth_users)",
                                             e.key));
      }
      if (e.hasValue && !e.value.empty())
        return LineError(e.line, fmt::format("{} is a mapping: its keys go on the lines below it, indented", e.key));
      section = e.key;
      // Each section may choose its own indentation and has its own set of keys, so both start
      // afresh here.
      sectionIndent = 0;
      keysSeen.clear();
      if (section == "tls_server_config") tlsLine = e.line;
      continue;
    }
    if (section.empty()) return LineError(e.line, "an indented line outside any section");
    // Zero can mean "not seen yet" because lines without indentation were handled above. The first
    // setting fixes the depth; any other depth, a nested mapping included, is then refused.
    if (sectionIndent == 0) sectionIndent = e.indent;
    if (e.indent != sectionIndent)
      return LineError(e.line, fmt::format("indented by {} spaces where {}'s keys are indented by {}", e.indent,
                                           section, sectionIndent));
    if (keysSeen.contains(e.key))
      return LineError(e.line, fmt::format("{} given twice (first on line {})", e.key, keysSeen[e.key]));
    keysSeen[e.key] = e.line;
    if (!e.hasValue) return LineError(e.line, fmt::format("{} has no value", e.key));
    if (section == "tls_server_config") {
      if (e.key == "cert_file") {
        cert = e.value;
      } else if (e.key == "key_file") {
        key = e.value;
      } else {
        return LineError(e.line, fmt::format("tls_server_config: {} is not a setting this exporter applies (it "
                                             "reads cert_file and key_file)",
                                             e.key));
      }
      if (e.value.empty()) return LineError(e.line, fmt::format("{} is empty", e.key));
    } else {
      const auto hash = ParseBcrypt(e.value);
      if (!hash)
        return LineError(e.line, fmt::format("basic_auth_users: {}: not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 "
                                             "to 31, 53 characters of salt and hash)",
                                             e.key));
      // Allows splits name and password at the first colon, so a name holding one could never
      // match.
      if (e.key.find(':') != std::string::npos)
        return LineError(e.line, fmt::format("basic_auth_users: {}: a user name cannot hold a colon", e.key));
      config.users.push_back({e.key, *hash});
    }
  }
  // Lines count from 1, so zero means the section was absent. Once present it needs both files,
  // even when nothing stands below its heading.
  if (tlsLine != 0) {
    if (!cert || !key) return LineError(tlsLine, "tls_server_config needs cert_file and key_file");
    config.tls = platform::TlsFiles{InFolder(folder, *cert), InFolder(folder, *key)};
  }
  return config;
}

base::Result<WebConfig> LoadWebConfig(const std::string& path) {
  const std::filesystem::path p(reinterpret_cast<const char8_t*>(path.c_str()));
  std::error_code ec;
  // The size is asked first, so that an oversized file is refused before any of it is read into
  // memory. The error_code form reports a missing file without throwing.
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return base::Error::New(ec.message());
  if (size > 1024 * 1024) return base::Error::New("larger than a mebibyte: not a web config");
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, which is in a failed state if the file could not be opened. The output
  // stream would also fail for an empty file, which is a valid config without settings.
  if (!in) return base::Error::New("cannot be read");
  const auto folder = p.parent_path().u8string();
  return ParseWebConfig(text.str(), std::string(folder.begin(), folder.end()));
}

BasicAuth::BasicAuth(std::vector<WebUser> users) : users_(std::move(users)) {
  // A decoy of the users' highest cost, for names that are not theirs.
  decoy_.prefix = "2b";
  // Starts from bcrypt's lowest cost and rises to the users' highest: costs 10 and 12 give 12.
  decoy_.cost = 4;
  for (const auto& u : users_) decoy_.cost = std::max(decoy_.cost, u.hash.cost);
}

// Without users every request is allowed. Otherwise the field must be of the Basic scheme, and it
// passes if its digest is remembered or if its password matches the named user's hash. Remembering
// accepted fields spares a client that sends the same one each time the deliberately slow bcrypt.
// May run on several threads: mu_ guards remembered_.
bool BasicAuth::Allows(std::string_view authorization) const {
  if (users_.empty()) return true;
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.size() <= kBasic.size()) return false;
  std::string scheme(authorization.substr(0, kBasic.size()));
  // The scheme's name is compared without regard to case, as HTTP defines it.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "basic ") return false;
  // Taken over the field as sent, scheme included, so "basic" and "Basic" before the same
  // credentials are remembered separately. The list holds digests, not the credentials themselves.
  const std::string digest = Sha256(authorization);
  {
    // Held for the lookup only, not during the bcrypt check, so that one slow verification does
    // not hold up other requests.
    std::lock_guard lock(mu_);
    for (const auto& r : remembered_)
      if (CRYPTO_memcmp(r.data(), digest.data(), digest.size()) == 0) return true;
  }
  auto decoded = DecodeBase64(authorization.substr(kBasic.size()));
  if (!decoded) return false;
  // The first colon ends the name; later ones belong to the password: "a:b:c" is user "a" with
  // password "b:c".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return false;
  }
  // Both views point into decoded, so they must not be used after it is wiped below.
  const std::string_view name = std::string_view(*decoded).substr(0, colon);
  const std::string_view password = std::string_view(*decoded).substr(colon + 1);
  const WebUser* user = nullptr;
  // The sizes are compared first because CRYPTO_memcmp reads the given length from both sides. The
  // loop does not stop at a match.
  for (const auto& u : users_)
    if (u.name.size() == name.size() && CRYPTO_memcmp(u.name.data(), name.data(), name.size()) == 0) user = &u;
  // The order matters: bcrypt runs first, on the decoy for an unknown name, and only then does the
  // missing user refuse the request. Testing user first would skip the slow step and let the
  // response time tell which names exist.
  const bool ok = BcryptVerify(password, user != nullptr ? user->hash : decoy_) && user != nullptr;
  // Wipes the plain password before the memory is released; unlike a plain memset, this call is
  // not optimised away.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  // Only accepted fields are stored, so failed attempts cannot push them out.
  if (ok) {
    std::lock_guard lock(mu_);
    if (remembered_.size() >= kRemembered) remembered_.erase(remembered_.begin());
    remembered_.push_back(digest);
  }
  return ok;
}

}  // namespace checker
