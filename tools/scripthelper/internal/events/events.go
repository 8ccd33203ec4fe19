// Package events mirrors, for scripts, the worker's task-event bus as a task
// context names it. The worker never gives a task context a bus, so a
// script's TaskContext.Bus is always nil; the type exists so that the member
// has the worker's type.
package events

// Bus is the in-process channel of task events.
type Bus struct{ _ struct{} }
