/*
 * Gives a test its own run context and a temporary file that collects what the loader emits. A
 * test loads a document into run, then calls diagnostics(), which parses the file line by line,
 * one JSON object each, into structs.
 */
#pragma once
// Loads rules documents into a fresh run context and reads back the diagnostics the loader emitted.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "platform/engine_test_env.h"
#include "platform/json_reader.h"
#include "rules/rules.h"

struct pktveil_test_diagnostic {
    std::string severity;
    std::string code;
    std::optional<std::string> field;  // absent for null
    std::string message;
};

// A run context whose diagnostics go to a temporary file.
struct pktveil_rules_fixture {
    pktveil_run_context run;
    std::FILE* diag = std::tmpfile();

    pktveil_rules_fixture() { run.diagnostics_file = diag; }
    // run is destroyed after this body, so its pointer is cleared before the stream closes.
    ~pktveil_rules_fixture() {
        run.diagnostics_file = nullptr;
        std::fclose(diag);
    }
    pktveil_rules_fixture(const pktveil_rules_fixture&) = delete;
    pktveil_rules_fixture& operator=(const pktveil_rules_fixture&) = delete;

    // Reads from the start on each call, so a second call returns the earlier diagnostics again.
    std::vector<pktveil_test_diagnostic> diagnostics() const {
        std::fflush(diag);
        std::rewind(diag);
        std::vector<pktveil_test_diagnostic> out;
        char line[4096];
        while (std::fgets(line, sizeof line, diag) != nullptr) {
            pktveil_json_document doc;
            EXPECT_EQ(pktveil_json_parse(doc, line), PKTVEIL_JSON_PARSED) << line;
            pktveil_test_diagnostic d;
            d.severity = pktveil_json_member_string(doc, 0, "severity").value_or("?");
            d.code = pktveil_json_member_string(doc, 0, "code").value_or("?");
            d.field = pktveil_json_member_string(doc, 0, "field");
            d.message = pktveil_json_member_string(doc, 0, "message").value_or("?");
            out.push_back(d);
        }
        // Leaves the position at the end, so diagnostics written later are appended.
        std::fseek(diag, 0, SEEK_END);
        return out;
    }
};
