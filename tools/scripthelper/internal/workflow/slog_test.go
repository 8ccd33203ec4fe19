package workflow

import (
	"errors"
	"reflect"
	"testing"
	"time"

	"ostrel-core/internal/slog"
)

// A script's log call reaches the worker as the standard JSON handler would
// write its attributes: pairs read as the standard package reads them, groups
// nested, inlined or left out, values in their JSON form.
func TestScriptLogRecordsAsTheWorkerGetsThem(t *testing.T) {
	var got []string
	l := slog.New(func(level slog.Level, msg string, attrs []string) { got = attrs })
	type point struct{ X, Y int }
	cases := []struct {
		name string
		log  func()
		want []string
	}{
		{"pairs and attrs", func() { l.Info("m", "a", "x", slog.Int("n", 3), "b", true) },
			[]string{"a", `"x"`, "n", "3", "b", "true"}},
		{"a key without value and a value without key", func() { l.Info("m", 7, "last") },
			[]string{"!BADKEY", "7", "!BADKEY", `"last"`}},
		{"groups", func() {
			l.Info("m", slog.Group("g", "a", 1, slog.Group("h", "b", 2)), slog.Group("empty"), slog.Group("", "in", 1))
		}, []string{"g", `{"a":1,"h":{"b":2}}`, "in", "1"}},
		{"values", func() {
			l.Info("m", "err", errors.New("bad <x>"), "d", 1500*time.Millisecond, "p", point{1, 2}, "nil", nil,
				"ch", make(chan int))
		}, []string{"err", `"bad <x>"`, "d", "1500000000", "p", `{"X":1,"Y":2}`, "nil", "null",
			"ch", `"!ERROR:json: unsupported type: chan int"`}},
		{"with", func() { l.With("w", 1).With(slog.String("v", "2")).Warn("m", "own", 3) },
			[]string{"w", "1", "v", `"2"`, "own", "3"}},
	}
	for _, c := range cases {
		got = nil
		c.log()
		if !reflect.DeepEqual(got, c.want) {
			t.Errorf("%s: %q, want %q", c.name, got, c.want)
		}
	}
}
