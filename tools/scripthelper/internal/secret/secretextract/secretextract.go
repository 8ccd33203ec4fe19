// Package secretextract is the symbol table that offers the package secret to
// scripts, under the import path "ostrel-core/internal/secret".
package secretextract

import "reflect"

//go:generate go run ostrel-core/cmd/symbolgen -dest secretextract -o ostrel-core-internal-secret.go ostrel-core/internal/secret

// Symbols maps "ostrel-core/internal/secret/secret" to the package's exports.
var Symbols = map[string]map[string]reflect.Value{}
