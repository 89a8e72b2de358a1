// Read-only views of a specification: its display text in the contract language's notation
// and the lint warnings about omissions and names that match no parameter.
#pragma once

#include <string>
#include <vector>

#include "zelkscript/spec.h"

namespace zelk::zelkscript {

// Lines separated by "\n", no line feed after the final "}". Display only; never parsed back.
std::string Render(const ContractSpec& spec);

// Warnings in a fixed order; empty when there is nothing to report. Never blocks anything.
std::vector<std::string> Lint(const ContractSpec& spec);

// The text of one condition and one action as Render shows them.
std::string RenderCondition(const Condition& c);
std::string RenderAction(const Action& a);

}  // namespace zelk::zelkscript
