/*
 * Checks a JSON document by writing it to a temporary folder and running a small Python script on
 * it, whose exit status and output become the result.
 */
#include "support/report_schema.hpp"

#include <fstream>

#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

namespace {

// With -c, sys.argv[1] is the first argument after the script. A malformed schema raises in
// check_schema, so its traceback is returned as a finding.
const char* const kValidator = R"(
import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
doc = json.load(open(sys.argv[2]))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
errors = sorted(validator.iter_errors(doc), key=lambda e: e.json_path)
for e in errors:
    print(e.json_path + ": " + e.message)
sys.exit(1 if errors else 0)
)";

}  // namespace

std::string SchemaViolations(const std::string& document) {
  TempDir dir;
  const auto path = dir.Path() / "report.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // python3 reads it.
  std::ofstream(path) << document;
  auto run = RunCommand(
      {"python3", "-c", kValidator, (SourceDir() / "docs" / "report.schema.json").string(), path.string()});
  if (!run) return "cannot run python3: " + run.error().Text();
  if (run->exit_status != 0) return run->output + run->error_output;
  return "";
}

}  // namespace testsupport
