// Carries the shared precompiled header of a folder's tests.
