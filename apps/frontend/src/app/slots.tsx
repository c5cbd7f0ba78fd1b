// Places in the frame for the views other parts of the interface provide:
// the mini bar, the reminder window, the first-run wizard, the screens of
// the routes, the session status toast and the background session job.
// Each holds a small stand-in until its view is put in with `fillSlots`; a
// route's screen also while the core lacks a command it needs.
import type { ComponentType } from 'react';
import { api } from '../bridge/api';
import { has, NOT_AVAILABLE, type Needs } from '../bridge/needs';
import type { OpenRequest } from '../session/detail';
import type { EventSeed, Route } from './route';

export interface WizardProps {
  mode: 'first-run' | 'reconfigure';
  onDone: () => void;
  onCancel?: () => void;
}

export interface ScreenProps {
  route: Route;
  // Screens report back through these; the frame supplies them.
  onOpenSession: (sessionId: string, focus?: OpenRequest) => void;
  onStartRecording: (eventSeed?: EventSeed) => void;
  onGoToProviders: () => void;
  onEnterRecoveryKey: () => void;
  onProcessingStarted: (sessionId: string, title: string) => void;
  onDiscarded: () => void;
}

function StandIn({ name }: { name: string }) {
  return (
    <div className="page" data-slot={name}>
      <div className="page__body">
        <p className="meta">{NOT_AVAILABLE}</p>
      </div>
    </div>
  );
}

const standIn = (name: string) =>
  function Placeholder() {
    return <StandIn name={name} />;
  };

// A route's screen and the commands it calls (beyond those every build's
// core has, it may name any).
export interface ScreenSlot {
  view: ComponentType<ScreenProps>;
  needs: Needs;
}

export interface Slots {
  MiniBar: ComponentType;
  ReminderWindow: ComponentType;
  Wizard: ComponentType<WizardProps>;
  screens: Partial<Record<Route['name'], ScreenSlot>>;
  // Stops the recording and has the core finalize and summarize it.
  startCascadeJob: (sessionId: string, title: string) => void;
}

export const slots: Slots = {
  MiniBar: standIn('mini'),
  ReminderWindow: standIn('reminder'),
  Wizard: function WizardStandIn({ onDone }: WizardProps) {
    return (
      <div className="gate-page" data-slot="wizard">
        <div className="gate-page__column">
          <h1 className="h1">Welcome to Tamsu</h1>
          <button type="button" className="btn btn--primary" onClick={onDone}>
            Continue
          </button>
        </div>
      </div>
    );
  },
  screens: {},
  startCascadeJob: (sessionId) => {
    void api.stopRecording().catch(() => {});
    void sessionId;
  },
};

export function fillSlots(fill: Partial<Slots>): void {
  Object.assign(slots, fill);
}

const standIns = new Map<string, ComponentType<ScreenProps>>();

export function screenFor(name: Route['name']): ComponentType<ScreenProps> {
  const filled = slots.screens[name];
  if (filled && has(filled.needs)) return filled.view;
  let placeholder = standIns.get(name);
  if (!placeholder) {
    placeholder = standIn(name);
    standIns.set(name, placeholder);
  }
  return placeholder;
}
