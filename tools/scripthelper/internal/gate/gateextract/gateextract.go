// Package gateextract is the symbol table that offers the package gate to
// scripts, under the import path "ostrel-core/internal/gate".
package gateextract

import "reflect"

//go:generate go run ostrel-core/cmd/symbolgen -dest gateextract -o ostrel-core-internal-gate.go ostrel-core/internal/gate

// Symbols maps "ostrel-core/internal/gate/gate" to the package's exports.
var Symbols = map[string]map[string]reflect.Value{}
