// Package slog is what scripts import as "log/slog" (the helper's Go has no
// such package): a structured logger with the standard package's names for
// what scripts use (Logger with Debug, Info, Warn, Error, their Context forms
// and With; Attr, String, Int, Any, Group). A Logger hands each record to the
// sink it was made with; the task context's logger sends them to the worker,
// which writes them into its own log.
package slog

import (
	"bytes"
	"context"
	"encoding/json"
	"fmt"
	"strings"
	"time"
)

// Level is a record's importance: the standard package's four levels.
type Level int

const (
	LevelDebug Level = -4
	LevelInfo  Level = 0
	LevelWarn  Level = 4
	LevelError Level = 8
)

func (l Level) String() string {
	switch l {
	case LevelDebug:
		return "DEBUG"
	case LevelInfo:
		return "INFO"
	case LevelWarn:
		return "WARN"
	case LevelError:
		return "ERROR"
	}
	return fmt.Sprintf("Level(%d)", int(l))
}

// Value is an attribute's value; a group's value holds its attributes.
type Value struct{ v interface{} }

type group []Attr

// Any is the value as given (a group's: its []Attr).
func (v Value) Any() interface{} {
	if g, ok := v.v.(group); ok {
		return []Attr(g)
	}
	return v.v
}

func (v Value) String() string {
	if g, ok := v.v.(group); ok {
		parts := make([]string, len(g))
		for i, a := range g {
			parts[i] = a.String()
		}
		return "[" + strings.Join(parts, " ") + "]"
	}
	if s, ok := v.v.(string); ok {
		return s
	}
	return fmt.Sprint(v.v)
}

// Attr is one key/value pair of a record.
type Attr struct {
	Key   string
	Value Value
}

func (a Attr) String() string { return a.Key + "=" + a.Value.String() }

func String(key, value string) Attr          { return Attr{key, Value{value}} }
func Int(key string, value int) Attr         { return Attr{key, Value{int64(value)}} }
func Any(key string, value interface{}) Attr { return Attr{key, Value{value}} }

// Group is an attribute holding others, from key/value pairs or Attrs as a
// log call takes them.
func Group(key string, args ...interface{}) Attr { return Attr{key, Value{group(argsToAttrs(args))}} }

const badKey = "!BADKEY"

// argsToAttrs reads a call's arguments as the standard package does: an
// Attr as it is, a string and the value after it as a pair, anything else
// (or a string at the end) under the key "!BADKEY".
func argsToAttrs(args []interface{}) []Attr {
	var out []Attr
	for len(args) > 0 {
		switch x := args[0].(type) {
		case Attr:
			out, args = append(out, x), args[1:]
		case string:
			if len(args) == 1 {
				out, args = append(out, String(badKey, x)), nil
			} else {
				out, args = append(out, Any(x, args[1])), args[2:]
			}
		default:
			out, args = append(out, Any(badKey, x)), args[1:]
		}
	}
	return out
}

// Sink receives each record of a Logger: its level, message, and attributes
// (the logger's own first) as keys and JSON texts of their values, in order.
type Sink func(level Level, msg string, attrs []string)

// Logger writes records to its sink. Scripts get theirs from the task
// context; they make others with With.
type Logger struct {
	sink  Sink
	attrs []Attr
}

// New is a logger writing to sink. Not offered to scripts.
func New(sink Sink) *Logger { return &Logger{sink: sink} }

// With is a logger whose records carry args before their own.
func (l *Logger) With(args ...interface{}) *Logger {
	if len(args) == 0 {
		return l
	}
	attrs := append(append([]Attr(nil), l.attrs...), argsToAttrs(args)...)
	return &Logger{sink: l.sink, attrs: attrs}
}

func (l *Logger) log(level Level, msg string, args []interface{}) {
	if l.sink == nil {
		return
	}
	attrs := append(append([]Attr(nil), l.attrs...), argsToAttrs(args)...)
	l.sink(level, msg, Render(attrs))
}

func (l *Logger) Debug(msg string, args ...interface{}) { l.log(LevelDebug, msg, args) }
func (l *Logger) Info(msg string, args ...interface{})  { l.log(LevelInfo, msg, args) }
func (l *Logger) Warn(msg string, args ...interface{})  { l.log(LevelWarn, msg, args) }
func (l *Logger) Error(msg string, args ...interface{}) { l.log(LevelError, msg, args) }

// The Context forms: the context is not read, as the standard JSON handler
// does not read it.
func (l *Logger) DebugContext(_ context.Context, msg string, args ...interface{}) {
	l.log(LevelDebug, msg, args)
}
func (l *Logger) InfoContext(_ context.Context, msg string, args ...interface{}) {
	l.log(LevelInfo, msg, args)
}
func (l *Logger) WarnContext(_ context.Context, msg string, args ...interface{}) {
	l.log(LevelWarn, msg, args)
}
func (l *Logger) ErrorContext(_ context.Context, msg string, args ...interface{}) {
	l.log(LevelError, msg, args)
}

// Render gives the attributes as the standard JSON handler writes them, as
// pairs of key and JSON text: a group as an object of its attributes, a
// group without attributes left out, one without a key inlined, an empty
// Attr left out.
func Render(attrs []Attr) []string {
	var out []string
	for _, a := range attrs {
		if g, ok := a.Value.v.(group); ok {
			if len(g) == 0 {
				continue
			}
			if a.Key == "" {
				out = append(out, Render(g)...)
				continue
			}
			inner := Render(g)
			var b strings.Builder
			b.WriteByte('{')
			for i := 0; i < len(inner); i += 2 {
				if i > 0 {
					b.WriteByte(',')
				}
				b.WriteString(jsonText(inner[i]))
				b.WriteByte(':')
				b.WriteString(inner[i+1])
			}
			b.WriteByte('}')
			out = append(out, a.Key, b.String())
			continue
		}
		if a.Key == "" && a.Value.v == nil {
			continue
		}
		out = append(out, a.Key, jsonText(a.Value.v))
	}
	return out
}

// jsonText is a value's JSON as the standard JSON handler writes it:
// durations as nanoseconds, times as RFC 3339 text, errors as their text,
// anything else as encoding/json writes it (without HTML escapes); a value
// it cannot write becomes the text "!ERROR:" and the reason.
func jsonText(v interface{}) string {
	switch x := v.(type) {
	case time.Duration:
		v = int64(x)
	case time.Time:
		v = x.Format(time.RFC3339Nano)
	case error:
		v = x.Error()
	}
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		b.Reset()
		enc.Encode("!ERROR:" + err.Error())
	}
	return strings.TrimSuffix(b.String(), "\n")
}
