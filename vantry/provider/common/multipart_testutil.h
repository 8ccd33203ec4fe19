// Reads a multipart form with Python 3's email parser (an independent reader,
// run as a child process), so that tests check the forms the adapters write
// against someone else's understanding of the format.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testsupport/temp.h"

namespace vantry::provider::testutil {

struct FormPart {
  std::string disposition;  // "form-data"
  std::string name;
  std::string filename;      // empty for a plain field
  std::string content_type;  // empty when the part declares none
  std::string data;
};

struct ParsedForm {
  std::vector<std::string> defects;  // what the parser found wrong
  std::vector<FormPart> parts;
};

inline base::Error FromJSON(const base::json::Value& v, FormPart& p) {
  std::string hex;
  base::Error err = base::json::DecodeObject(v, "FormPart",
                                             {{"disposition", p.disposition},
                                              {"name", p.name},
                                              {"filename", p.filename},
                                              {"content_type", p.content_type},
                                              {"data_hex", hex}});
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    p.data.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return err;
}

inline base::Error FromJSON(const base::json::Value& v, ParsedForm& f) {
  return base::json::DecodeObject(v, "ParsedForm", {{"defects", f.defects}, {"parts", f.parts}});
}

inline base::Result<ParsedForm> ParseMultipart(const std::string& content_type, const std::string& body) {
  base::testsupport::TempDir dir;
  std::string path = dir.path() + "/body";
  if (base::Error err = base::WriteFile(path, body, 0600)) return err;
  base::RunResult run = base::Run(
      base::Context::Background(),
      {.argv = {"python3", "vantry/provider/common/testdata/multipart_parts.py", content_type, path}});
  if (run.err) return base::Errorf("python3: {}: {}", run.err, run.err_out.data);
  ParsedForm form;
  if (base::Error err = base::json::Unmarshal(run.out.data, form)) return err;
  return form;
}

}  // namespace vantry::provider::testutil
