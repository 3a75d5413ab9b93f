#pragma once
// The command line of a benchmark: --help (or -h) prints its usage and ends the run; options,
// words and numbers are read as the benchmark asks for them; an argument it cannot read, or one
// left over, ends the run with the usage on stderr and status 2, before any work starts.
//
//   BenchArgs args(argc, argv, kUsage);
//   const long nEntries = args.Option("--entries", 10000, 1);  // --entries N or --entries=N
//   const long nMiB = args.Number("buffer MiB", 256, 1);       // the next argument left
//   const std::string part = args.Word("part", {"insert"});    // "" when none is given
//   args.Done();                                               // refuses whatever is left
// Options and flags are taken first, wherever they stand; then the other arguments in order.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

class BenchArgs {
public:
    BenchArgs(int argc, char** argv, const char* szUsage) : m_szUsage(szUsage) {
        const std::string program = argc > 0 ? argv[0] : "benchmark";
        m_strProgram = program.substr(program.rfind('/') + 1);
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::fputs(szUsage, stdout);
                std::exit(0);
            }
            m_vecArgs.push_back(arg);
        }
        m_vecTaken.assign(m_vecArgs.size(), false);
    }

    // Whether the flag is given.
    bool Flag(const std::string& strName) {
        bool bGiven = false;
        for (size_t i = 0; i < m_vecArgs.size(); ++i) {
            if (!m_vecTaken[i] && m_vecArgs[i] == strName) m_vecTaken[i] = bGiven = true;
        }
        return bGiven;
    }

    // "--name N" or "--name=N": a whole number of at least nMin; nDefault when not given.
    long Option(const std::string& strName, long nDefault, long nMin = 0) {
        long nValue = nDefault;
        for (size_t i = 0; i < m_vecArgs.size(); ++i) {
            if (m_vecTaken[i]) continue;
            const std::string& arg = m_vecArgs[i];
            if (arg == strName) {
                if (i + 1 >= m_vecArgs.size() || m_vecTaken[i + 1]) Refuse(strName + " needs a value");
                m_vecTaken[i] = m_vecTaken[i + 1] = true;
                nValue = Read(strName, m_vecArgs[i + 1], nMin);
            } else if (arg.compare(0, strName.size() + 1, strName + "=") == 0) {
                m_vecTaken[i] = true;
                nValue = Read(strName, arg.substr(strName.size() + 1), nMin);
            }
        }
        return nValue;
    }

    // The next argument left: a whole number of at least nMin; nDefault when none is left.
    long Number(const std::string& strWhat, long nDefault, long nMin = 0) {
        const std::string* pArg = Next();
        return pArg == nullptr ? nDefault : Read(strWhat, *pArg, nMin);
    }

    // The next argument left: one of the words; "" when none is left.
    std::string Word(const std::string& strWhat, std::initializer_list<const char*> words) {
        const std::string* pArg = Next();
        if (pArg == nullptr) return std::string();
        for (const char* szWord : words) {
            if (*pArg == szWord) return *pArg;
        }
        Refuse("\"" + *pArg + "\" is no " + strWhat);
    }

    // Refuses any argument no call above took.
    void Done() {
        for (size_t i = 0; i < m_vecArgs.size(); ++i) {
            if (!m_vecTaken[i]) Refuse("unknown argument \"" + m_vecArgs[i] + "\"");
        }
    }

private:
    const std::string* Next() {
        for (size_t i = 0; i < m_vecArgs.size(); ++i) {
            if (!m_vecTaken[i]) {
                m_vecTaken[i] = true;
                return &m_vecArgs[i];
            }
        }
        return nullptr;
    }

    long Read(const std::string& strWhat, const std::string& strText, long nMin) {
        char* pEnd = nullptr;
        errno = 0;
        const long nValue = std::strtol(strText.c_str(), &pEnd, 10);
        if (strText.empty() || *pEnd != '\0' || errno == ERANGE || nValue < nMin || strText[0] == ' ') {
            Refuse("cannot read \"" + strText + "\" as " + strWhat + " (a whole number of at least " +
                   std::to_string(nMin) + ")");
        }
        return nValue;
    }

    [[noreturn]] void Refuse(const std::string& strWhy) const {
        std::fprintf(stderr, "%s: %s\n%s", m_strProgram.c_str(), strWhy.c_str(), m_szUsage);
        std::exit(2);
    }

    std::string m_strProgram;
    const char* m_szUsage;
    std::vector<std::string> m_vecArgs;
    std::vector<bool> m_vecTaken;
};
