// The dialog framework's own errors: out of memory, and a file that could be
// opened but not read. They end the handling of one click with the
// framework's standard report; the program goes on.
#pragma once

#include <stdexcept>
#include <string>

class CFrameworkException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CMemoryException : public CFrameworkException {
public:
    CMemoryException() : CFrameworkException("Out of memory.") {}
};

class CFileException : public CFrameworkException {
public:
    explicit CFileException(const std::string& fileName)
        : CFrameworkException("An error occurred while reading '" + fileName + "'.")
    {
    }
};
