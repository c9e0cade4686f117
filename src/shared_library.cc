// libzarn.so is assembled from the subsystem archives (see CMakeLists.txt);
// this unit only gives the shared library target a source of its own.
