#pragma once
// The JSON report checked against docs/report.schema.json.
#include <string>

namespace testsupport {

// Validates `document` against the schema with python3-jsonschema (Draft 2020-12, formats
// checked too). Returns "" when it is valid, else the validator's findings, one per line, or why
// it could not run.
std::string SchemaViolations(const std::string& document);

}  // namespace testsupport
