// The program that owns the test programs' precompiled GoogleTest header; it has no tests.
