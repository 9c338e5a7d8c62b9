#include "MLBundleWriter/ProgramSignature.hpp"

#include "MLBundleWriter/WriterError.hpp"

#include <cctype>
#include <charconv>
#include <regex>

namespace mlbundle {

namespace {

[[noreturn]] void fail(const std::string& problem) {
    throw WriterError(WriterError::Case::invalidProgram, problem);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Index just past the string literal that opens at `at`.
size_t skipString(std::string_view text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    fail("a string literal is not closed");
}

// Index of the bracket closing the one at `at`; string literals are skipped.
size_t closing(std::string_view text, size_t at) {
    const char open = text[at];
    const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
    int depth = 0;
    for (size_t i = at; i < text.size();) {
        if (text[i] == '"') {
            i = skipString(text, i);
            continue;
        }
        if (text[i] == open) ++depth;
        if (text[i] == close && --depth == 0) return i;
        ++i;
    }
    fail(std::string("a '") + open + "' is not closed");
}

// Splits at `separator` where no bracket or string is open.
std::vector<std::string_view> splitTopLevel(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = skipString(text, i);
            continue;
        }
        if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
        if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
        if (c == separator && depth == 0) {
            parts.push_back(trimmed(text.substr(start, i - start)));
            start = i + 1;
        }
        ++i;
    }
    const auto last = trimmed(text.substr(start));
    if (!last.empty()) parts.push_back(last);
    return parts;
}

std::vector<int64_t> parseDims(std::string_view text) {
    std::vector<int64_t> dims;
    for (auto dim : splitTopLevel(text, ',')) {
        int64_t value = -1;
        const auto [end, error] = std::from_chars(dim.data(), dim.data() + dim.size(), value);
        if (error != std::errc() || end != dim.data() + dim.size() || value < 0) value = -1;
        dims.push_back(value);
    }
    return dims;
}

ValueType parseTypeText(std::string_view text) {
    text = trimmed(text);
    if (!text.starts_with("tensor<")) {
        if (text.empty() || text.find_first_of("<>[], ") != std::string_view::npos) {
            fail("cannot read the type \"" + std::string(text) + "\"");
        }
        return {std::string(text), {}};
    }
    const auto comma = text.find(',');
    const auto open = text.find('[');
    const auto close = text.rfind(']');
    if (comma == std::string_view::npos || open == std::string_view::npos ||
        close == std::string_view::npos || close < open || !text.ends_with(">")) {
        fail("cannot read the type \"" + std::string(text) + "\"");
    }
    return {std::string(trimmed(text.substr(7, comma - 7))),
            parseDims(text.substr(open + 1, close - open - 1))};
}

// `TYPE NAME`, the name being the last word.
NamedValue parseTypedName(std::string_view text) {
    text = trimmed(text);
    const auto space = text.find_last_of(" \t\n");
    if (space == std::string_view::npos) fail("\"" + std::string(text) + "\" has no type");
    return {parseTypeText(text.substr(0, space)), std::string(trimmed(text.substr(space + 1)))};
}

ProgramSyntax syntaxOf(std::string_view program) {
    static const std::regex header(R"(^\s*program\s*\(\s*(\d+)(?:\.(\d+))?\s*\))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(program.begin(), program.end(), match, header)) {
        fail("the text does not start with program(VERSION)");
    }
    const int major = std::stoi(match[1].str());
    const int minor = match[2].matched ? std::stoi(match[2].str()) : 0;
    return major > 1 || (major == 1 && minor >= 3) ? ProgramSyntax::compact : ProgramSyntax::verbose;
}

struct FunctionText {
    std::string name;
    std::string opset;
    std::string_view parameters;
    std::string_view body;
    std::string_view results;
};

std::vector<FunctionText> findFunctions(std::string_view program) {
    static const std::regex head(R"(\bfunc\s+([A-Za-z_][A-Za-z0-9_]*)\s*<\s*([A-Za-z0-9_]+)\s*>\s*\()");
    std::vector<FunctionText> found;
    for (std::regex_iterator<std::string_view::const_iterator> it(program.begin(), program.end(), head), end;
         it != end; ++it) {
        FunctionText function{(*it)[1].str(), (*it)[2].str(), {}, {}, {}};
        const size_t open = static_cast<size_t>(it->position(0) + it->length(0) - 1);
        const size_t close = closing(program, open);
        function.parameters = program.substr(open + 1, close - open - 1);
        const size_t bodyOpen = program.find('{', close);
        if (bodyOpen == std::string_view::npos) fail("function " + function.name + " has no body");
        const size_t bodyClose = closing(program, bodyOpen);
        function.body = program.substr(bodyOpen + 1, bodyClose - bodyOpen - 1);
        const size_t arrow = program.find_first_not_of(" \t\r\n", bodyClose + 1);
        if (arrow == std::string_view::npos || program.substr(arrow, 2) != "->") {
            fail("function " + function.name + " does not name its results with ->");
        }
        const size_t resultsOpen = program.find('(', arrow);
        if (resultsOpen == std::string_view::npos) fail("function " + function.name + " has no result list");
        const size_t resultsClose = closing(program, resultsOpen);
        function.results = program.substr(resultsOpen + 1, resultsClose - resultsOpen - 1);
        for (const auto& earlier : found) {
            if (earlier.name == function.name) fail("function " + function.name + " is defined twice");
        }
        found.push_back(function);
    }
    if (found.empty()) fail("the program has no function");
    return found;
}

struct Statement {
    std::vector<NamedValue> results;
    std::string opType;
};

// Position of the first `=` outside brackets and strings, if any.
size_t topLevelAssignment(std::string_view text) {
    int depth = 0;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = skipString(text, i);
            continue;
        }
        if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
        if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
        if (c == '=' && depth == 0) return i;
        ++i;
    }
    return std::string_view::npos;
}

Statement parseStatement(std::string_view text) {
    Statement statement;
    const size_t assignment = topLevelAssignment(text);
    std::string_view call = text;
    if (assignment != std::string_view::npos) {
        auto results = trimmed(text.substr(0, assignment));
        if (results.starts_with("(") && results.ends_with(")"))
            results = results.substr(1, results.size() - 2);
        for (auto result : splitTopLevel(results, ',')) statement.results.push_back(parseTypedName(result));
        call = trimmed(text.substr(assignment + 1));
    }
    const size_t open = call.find('(');
    if (open == std::string_view::npos) fail("cannot read the statement \"" + std::string(text) + "\"");
    statement.opType = std::string(trimmed(call.substr(0, open)));
    return statement;
}

void addParameters(FunctionSignature& signature, std::string_view parameters) {
    for (auto parameter : splitTopLevel(parameters, ',')) {
        const auto space = parameter.find_last_of(" \t\n");
        const auto type = space == std::string_view::npos ? parameter : trimmed(parameter.substr(0, space));
        if (type.starts_with("state<") && type.ends_with(">")) {
            const auto name = parameter.substr(space + 1);
            signature.states.push_back(
                {parseTypeText(type.substr(6, type.size() - 7)), std::string(trimmed(name))});
        } else {
            signature.inputs.push_back(parseTypedName(parameter));
        }
    }
}

void addResults(FunctionSignature& signature, const FunctionText& function) {
    std::map<std::string, ValueType> defined;
    for (auto text : splitTopLevel(function.body, ';')) {
        if (text.empty()) continue;
        auto statement = parseStatement(text);
        ++signature.operationCounts[statement.opType];
        for (auto& result : statement.results) defined[result.name] = std::move(result.type);
    }
    for (const auto& input : signature.inputs) defined.emplace(input.name, input.type);
    for (auto name : splitTopLevel(function.results, ',')) {
        const auto found = defined.find(std::string(name));
        if (found == defined.end()) {
            fail("result \"" + std::string(name) + "\" of function " + function.name + " is never defined");
        }
        signature.outputs.push_back({found->second, found->first});
    }
}

}  // namespace

ProgramSignature ProgramSignature::parse(std::string_view program) {
    ProgramSignature signature;
    signature.syntax = syntaxOf(program);
    for (const auto& text : findFunctions(program)) {
        FunctionSignature function{.name = text.name, .opset = text.opset};
        addParameters(function, text.parameters);
        addResults(function, text);
        signature.functions.push_back(std::move(function));
    }
    return signature;
}

const FunctionSignature& ProgramSignature::defaultFunction() const {
    for (const auto& function : functions) {
        if (function.name == "main") return function;
    }
    return functions.front();
}

ValueType ProgramSignature::parseType(std::string_view text) {
    return parseTypeText(text);
}

int FunctionSignature::specificationVersion() const {
    static const std::map<std::string, int, std::less<>> versions = {
        {"ios15", 6}, {"ios16", 7}, {"ios17", 8}, {"ios18", 9}, {"ios26", 10},
    };
    const auto found = versions.find(opset);
    if (found == versions.end()) fail("unknown opset \"" + opset + "\"");
    return found->second;
}

}  // namespace mlbundle
