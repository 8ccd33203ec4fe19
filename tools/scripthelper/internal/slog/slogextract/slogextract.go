// Package slogextract is the symbol table that offers the helper's slog to
// scripts under the import path "log/slog".
package slogextract

import (
	"reflect"

	"ostrel-core/internal/slog"
)

// Symbols maps "log/slog/slog" to the names scripts use.
var Symbols = map[string]map[string]reflect.Value{
	"log/slog/slog": {
		"Any":    reflect.ValueOf(slog.Any),
		"Group":  reflect.ValueOf(slog.Group),
		"Int":    reflect.ValueOf(slog.Int),
		"String": reflect.ValueOf(slog.String),
		"Attr":   reflect.ValueOf((*slog.Attr)(nil)),
		"Logger": reflect.ValueOf((*slog.Logger)(nil)),
		"Value":  reflect.ValueOf((*slog.Value)(nil)),
	},
}
