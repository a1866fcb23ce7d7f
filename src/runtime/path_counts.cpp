/*
 * Keeps a module's path-count table in the interpreter's dictionary under "<module>.path_counts",
 * wrapped in a capsule that holds a heap pair of pointer and size. The reader gets a span over the
 * publisher's own storage, so later increments show through it.
 */
#include "path_counts.h"

#include <pybind11/pybind11.h>

#include <string>

#include "pyref.h"

namespace py = pybind11;

namespace tnx {
namespace {

// The capsule's name: the two modules that exchange it are built from this
// one header, which fixes the layout.
constexpr char kCapsuleName[] = "tnx.PathCounts";

// The capsule owns only this pair; the counts stay in the module's static storage.
struct PublishedCounts {
    PathCount *items;
    std::size_t size;
};

std::string key_of(const char *module_name) {
    return std::string(module_name) + ".path_counts";
}

// With no dictionary and no error set, a RuntimeError is raised.
PyObject *interpreter_dict() {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "no interpreter dictionary to keep counts in");
        throw py::error_already_set();
    }
    return dict;
}

void release_published(PyObject *capsule) {
    delete static_cast<PublishedCounts *>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

void publish_path_counts(const char *module_name, std::span<PathCount> counts) {
    auto *published = new PublishedCounts{counts.data(), counts.size()};
    PyObject *capsule = PyCapsule_New(published, kCapsuleName, release_published);
    // No destructor owns the pair yet, so it is deleted here.
    if (!capsule) {
        delete published;
        throw py::error_already_set();
    }
    py::object held = own(capsule);
    // Publishing again under the same key drops the old capsule, whose destructor frees its pair.
    if (PyDict_SetItemString(interpreter_dict(), key_of(module_name).c_str(), held.ptr()) < 0)
        throw py::error_already_set();
}

std::span<PathCount> published_path_counts(const char *module_name) {
    const std::string key = key_of(module_name);
    PyObject *capsule = PyDict_GetItemString(interpreter_dict(), key.c_str());
    if (!capsule) throw py::key_error("no path counts published by " + std::string(module_name));
    auto *published =
        static_cast<PublishedCounts *>(PyCapsule_GetPointer(capsule, kCapsuleName));
    // Fails when the entry is not a capsule of this name.
    if (!published) throw py::error_already_set();
    return {published->items, published->size};
}

}  // namespace tnx
