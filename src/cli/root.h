/*
 * Declares the process entry, which turns arguments into an exit code.
 */
#pragma once
namespace cli {
int Main(int argc, char** argv);
}
