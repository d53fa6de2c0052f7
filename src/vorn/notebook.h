// Notebooks: a script file read as a sequence of cells (each top-level `main`, and each
// function whose name begins with "cell", with the declarations above it), every cell
// run as a program of its own, and the results written as one self-contained HTML page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"

namespace vorn {

struct NotebookCell {
  std::string Source;  // the shared declarations gathered so far, then the cell's lines
  std::string Output;  // standard output and standard error, as written
  std::string Error;   // the text of the error the run ended with; empty without one
};

// The cell texts of a notebook source, in order.
std::vector<std::string> splitCells(std::string_view source);

// Runs every cell of `source` in a fresh context; `name` is the file name of the runs.
std::vector<NotebookCell> RunNotebookSource(const std::string& name, std::string_view source);

// Reads and runs the notebook at `path`; the error is that of reading it.
runtime::HostErr RunNotebook(const std::string& path, std::vector<NotebookCell>* cells);

// The complete HTML page; every text in it is escaped.
std::string NotebookHTML(std::string_view title, const std::vector<NotebookCell>& cells);

// The output path for a notebook: `output` when given, else the notebook's path with
// ".html" in place of its extension.
std::string NotebookOutputPath(const std::string& path, const std::string& output);

// Runs the notebook and writes its page (replacing the file whole, never leaving it
// half written).
runtime::HostErr RunNotebookToHTML(const std::string& path, const std::string& output);

// The words after `notebook` (or `nb`); the exit code.
int cmdNotebook(const std::vector<std::string>& args);

}  // namespace vorn
